#!/usr/bin/env bash
# The demo on a fresh machine, on the bundled OpenStreetMap extract of Monaco
# (data/osm/monaco-20260710.osm.pbf, ODbL, see data/osm/README.md): installs what is needed,
# builds pathorn and the converter osm-convert, starts a throwaway PostgreSQL + PostGIS cluster
# (tests/support/throwaway_pg.sh, stopped when the demo ends, fails or is interrupted), converts
# Monaco into a graph file and into the cluster's database with scripts/load_osm.sh, and then
# shows the three commands: a car trip between two addresses with calculate-fast (graph file) and
# calculate (database), an electric-vehicle trip with a charging stop, and analyse.
# Everything goes to build/demo (PATHORN_BUILD_DIR/demo); each command is shown before it runs.
#
#   scripts/demo.sh
set -euo pipefail
# shellcheck source=scripts/steps.sh
. "$(dirname "$0")/steps.sh"
help_from_header 0 "$@"
cd "$(dirname "$0")/.."

build=${PATHORN_BUILD_DIR:-build}
# What it installs and builds, with the build's progress and each step's time, goes to standard
# error; standard output shows the commands and what they print.
step "Installing Debian packages" ./scripts/install-deps.sh
build_step "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- pathorn osm-convert

. tests/support/throwaway_pg.sh

demo=$build/demo
config=$demo/config
rm -rf "$demo"
mkdir -p "$config/vehicles"

# Shows a command line, quoting the words that need it, then runs it. Leading NAME=VALUE words
# set the environment of the command.
run() {
  local line='$' word
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=,+-]+$ ]]; then line+=" $word"; else line+=" '${word//\'/\'\\\'\'}'"; fi
  done
  printf '\n%s\n' "$line"
  env "$@"
}

step "Starting a throwaway PostgreSQL cluster" throwaway_pg_start demo

# One conversion feeds both data sources. The database has no turn restrictions, so the graph
# file is written without them too; only the roads' access, which the graph file alone keeps,
# still tells the two networks apart.
run scripts/load_osm.sh data/osm/monaco-20260710.osm.pbf --db monaco \
  --graph "$demo/monaco.bin" --country MC --restrictions none

PATHORN_TEST_PG_DB=monaco throwaway_pg_database_yaml "$config/database.yaml"
# analyse --bbox-margin checks the start and end of this file: the trip of the car routes below,
# the end on the street in front of the hotel (its address point lies 35 m inside the building,
# and the check looks for road nodes within 30 m).
cat >"$config/navigation.yaml" <<'YAML'
route:
  start:  # Place du Casino
    latitude: 43.739839
    longitude: 7.4275645
  end:    # Avenue Princesse Grace, in front of the Monte-Carlo Bay Hotel
    latitude: 43.749012
    longitude: 7.4385586
YAML
# The car profiles do not read the vehicle file; the electric-vehicle trip drives this car. Its
# battery holds 10 kWh and keeps 1 kWh (10 %) in reserve; it charges to 80 % at up to 7.4 kW on
# Type2, the plug of the one Monaco charging station in the data that has its sockets tagged.
cat >"$config/vehicles/velor_in.yaml" <<'YAML'
name: Demo city car
vehicle_mass_kg: 1000
battery_capacity_kwh: 10
base_consumption_wh_per_km: 120
max_charge_power_kw: 7.4
plug_types: [Type2]
YAML

pathorn=$build/pathorn
trip=(--start-address "Place du Casino" --end-address "Monte-Carlo Bay Hotel")
run "$pathorn" calculate-fast -g "$demo/monaco.bin" --config-dir "$config" "${trip[@]}" \
  -o "$demo/route-fast.geojson"
run "$pathorn" calculate --config-dir "$config" "${trip[@]}" -o "$demo/route.geojson"

# From Saint-Roman down to Fontvieille with 1.6 kWh on board: 0.6 kWh above the reserve is not
# enough for 4.5 km, so the car charges first at the station a few metres off its route. The
# log line shows where the planner split the trip.
run PATHORN_LOG=velorin_routing::ev_routing=info "$pathorn" calculate --config-dir "$config" \
  --start-address "Poste de Police de Saint-Roman" --end-address "Stade Louis II" \
  --profile ev-default --initial-charge 1.6 -o "$demo/ev-route.geojson"

run "$pathorn" analyse --config-dir "$config" --bbox-margin 0.01 -o "$demo/analysis.json"
