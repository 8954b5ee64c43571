#!/usr/bin/env bash
# Converts the OpenStreetMap country extracts into version 7 road-graph files for the route
# benchmarks: $PATHORN_BUILD_DIR/osm/<name>.bin (default build/osm), one line of counts each.
#
#   bench/osm_graphs.sh
#
# Environment: PATHORN_BUILD_DIR (default build), OSM_DATA_DIR (default ../shared/data/osm from
# the project root).
# The extracts are (c) OpenStreetMap contributors, ODbL 1.0.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PATHORN_BUILD_DIR:-build}
data=${OSM_DATA_DIR:-../shared/data/osm}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target osm-to-graph >/dev/null
mkdir -p "$build/osm"

# name country
extracts=("monaco MC" "liechtenstein LI" "andorra AD" "malta MT")
for entry in "${extracts[@]}"; do
  read -r name country <<<"$entry"
  input=$(ls "$data/$name"-*.osm.pbf 2>/dev/null | head -n 1 || true)
  if [ -z "$input" ]; then
    echo "$name: no extract in $data, skipped" >&2
    continue
  fi
  "$build/tests/osm-to-graph" "$input" "$build/osm/$name.bin" --version 7 --country "$country"
done
