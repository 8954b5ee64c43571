#!/usr/bin/env bash
# The demo on a fresh machine: installs what is needed, builds pathorn and the graph-file writer,
# turns the bundled sample town (data/sample/town.graph) into a graph file, writes a sample
# configuration directory, and plans car routes between named places of the town
# (data/sample/places.txt). No database is needed for them: the places are given as coordinates.
# Last it plans an electric-vehicle trip across the town with a charging stop; its charging
# stations live in a throwaway PostgreSQL cluster (tests/support/pg_cluster.sh) that the demo
# starts for the purpose and stops when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PATHORN_BUILD_DIR:-build}
./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target pathorn graph-writer >/dev/null

. tests/support/throwaway_pg.sh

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

# Runs pathorn calculate-fast between two named places with the configuration directory
# $config, showing the command first.
config=$demo/config
route() {
  local from=$1 to=$2
  shift 2
  local a b
  read -r a b <<<"$(place "$from")"
  local args=(calculate-fast -g "$demo/lindenau.bin" --config-dir "$config"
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

# An electric delivery truck of 40 t climbs from the station to the school: the battery cannot
# do it on 5 kWh, so it stops at the charging park by the market hall. The stations are rows of
# `charging_stations` in a throwaway cluster: the 11 kW charger is below the 22 kW that
# calculate-fast asks for, and the CHAdeMO one does not fit the truck's plugs.
throwaway_pg_start demo
throwaway_pg_psql <<'SQL'
INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, plug_types,
                               is_fast_ac, is_fast_dc, geometry)
SELECT id, 'demo', lat, lon, power_kw, operator, network, plug_types, false, power_kw >= 50,
       ST_SetSRID(ST_MakePoint(lon, lat), 4326)
FROM (VALUES
  (1, 47.0531, 8.3046, 50.0::real, 'Market Hall Charging', NULL, 'CCS, Type2'),
  (2, 47.0514, 8.3070, 11.0::real, 'Lindenweg Garage', NULL, 'Type2'),
  (3, 47.0547, 8.3070, 100.0::real, NULL, 'FastNet', 'CHAdeMO')
) AS s (id, lat, lon, power_kw, operator, network, plug_types);
SQL

mkdir -p "$demo/ev-config/vehicles"
cp "$demo/config/navigation.yaml" "$demo/ev-config/"
throwaway_pg_database_yaml "$demo/ev-config/database.yaml"
cat >"$demo/ev-config/vehicles/velor_in.yaml" <<'YAML'
name: Demo truck
vehicle_mass_kg: 40000
battery_capacity_kwh: 12.0
base_consumption_wh_per_km: 1300
charge_target_pct: 0.9
max_charge_power_kw: 150
plug_types: [CCS]
YAML

config=$demo/ev-config
route "Station Square" "Hilltop School" --profile ev-default \
  --initial-charge 5 --min-charge 1 --output "$demo/ev-route.geojson"
