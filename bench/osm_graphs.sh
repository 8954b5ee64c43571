#!/usr/bin/env bash
# Converts the OpenStreetMap country extracts into version 7 road-graph files for the route
# benchmarks: $PATHORN_BUILD_DIR/osm/<name>.bin (default build/osm), with the converter's counts
# and timings for each.
#
#   bench/osm_graphs.sh
#
# The extracts come from ../shared/data/osm beside the project root (OSM_DATA_DIR overrides it);
# Monaco also ships in data/osm and is taken from there when the shared directory lacks it.
# Environment: PATHORN_BUILD_DIR (default build), OSM_DATA_DIR.
# The extracts are (c) OpenStreetMap contributors, ODbL 1.0.
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

data=${OSM_DATA_DIR:-../shared/data/osm}

bench_build osm-convert
mkdir -p "$build/osm"

# name country
extracts=("monaco MC" "liechtenstein LI" "andorra AD" "malta MT")
for entry in "${extracts[@]}"; do
  read -r name country <<<"$entry"
  input=$(ls "$data/$name"-*.osm.pbf data/osm/"$name"-*.osm.pbf 2>/dev/null | head -n 1 || true)
  if [ -z "$input" ]; then
    echo "$name: no extract in $data, skipped" >&2
    continue
  fi
  "$build/osm-convert" "$input" --graph "$build/osm/$name.bin" --version 7 \
    --country "$country"
done
