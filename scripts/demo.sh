#!/usr/bin/env bash
# The demo on a fresh machine: installs what is needed, builds pathorn and the graph-file writer,
# turns the bundled sample town (data/sample/town.graph) into a graph file, writes a sample
# configuration directory, and plans car routes between named places of the town
# (data/sample/places.txt). No database is needed: the places are given as coordinates.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PATHORN_BUILD_DIR:-build}
./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target pathorn graph-writer >/dev/null

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/config/vehicles"
"$build/tests/graph-writer" data/sample/town.graph "$demo/lindenau.bin"

# "lat lon" of a named place.
place() {
  awk -F'|' -v name="$1" '$1 == name { print $2, $3; found = 1 } END { exit !found }' \
    data/sample/places.txt || { echo "demo: no place named '$1'" >&2; exit 1; }
}

cat >"$demo/config/database.yaml" <<'YAML'
# No database targets: the demo gives every point as coordinates, so none is contacted.
YAML
read -r school_lat school_lon <<<"$(place "Hilltop School")"
read -r station_lat station_lon <<<"$(place "Station Square")"
cat >"$demo/config/navigation.yaml" <<YAML
# Default route of calculate-fast when no coordinates are given.
route:
  start:
    latitude: $station_lat
    longitude: $station_lon
  end:
    latitude: $school_lat
    longitude: $school_lon
YAML
cat >"$demo/config/vehicles/velor_in.yaml" <<'YAML'
# The vehicle file; the car profiles do not read it, every value has a default.
name: Demo car
YAML

# Runs pathorn calculate-fast between two named places, showing the command first.
route() {
  local from=$1 to=$2
  shift 2
  local a b
  read -r a b <<<"$(place "$from")"
  local args=(calculate-fast -g "$demo/lindenau.bin" --config-dir "$demo/config"
    --start-lat "$a" --start-lon "$b")
  read -r a b <<<"$(place "$to")"
  args+=(--end-lat "$a" --end-lon "$b" "$@")
  echo
  echo "# $from -> $to"
  echo "\$ pathorn ${args[*]}"
  "$build/pathorn" "${args[@]}"
}

route "Station Square" "Hilltop School" --output "$demo/route.geojson"

# The fastest way across takes the tolled bypass; avoiding Swiss tolls keeps to the town.
route "Garden Centre" "Sawmill"
route "Garden Centre" "Sawmill" --avoid-tolls CH
