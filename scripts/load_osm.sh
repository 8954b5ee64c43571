#!/usr/bin/env bash
# Converts an OpenStreetMap extract into the road-network database of a running cluster, and
# optionally into a road-graph file from the same conversion.
#
#   scripts/load_osm.sh EXTRACT.osm.pbf [--db NAME] [--graph OUTPUT.bin] [--country XX]
#                       [--restrictions pairs|triples|none]
#
# The cluster is the one of tests/support/pg_cluster.sh: eval its `export PATHORN_TEST_PG_*` lines
# first. The database NAME (default pathorn_osm) is created on first use with PostGIS and
# tests/support/schema.sql, owned by the test role (and dropped again when that set-up fails or a
# hang-up, Ctrl-C or `kill` stops the script before it is done, so that a rerun starts clean); an
# existing database without the tables gets them; a later load replaces its rows. The tables
# are filled with COPY in one transaction. --country XX tags every edge with that country code
# (for the toll settings). --restrictions goes to the converter: how the graph file holds turn
# restrictions (the database has none). Environment: PATHORN_BUILD_DIR (default build), PG_BIN.
#
# Example, Monaco into a throwaway cluster:
#   d=$(mktemp -d); eval "$(tests/support/pg_cluster.sh start "$d")"
#   scripts/load_osm.sh data/osm/monaco-20260710.osm.pbf --graph build/monaco.bin --country MC
#   ...; tests/support/pg_cluster.sh stop "$d"
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/support/throwaway_pg.sh
. "$root/tests/support/throwaway_pg.sh"
build=${PATHORN_BUILD_DIR:-$root/build}

die() { echo "load_osm: $*" >&2; exit 1; }
usage() { die "usage: $0 EXTRACT.osm.pbf [--db NAME] [--graph OUTPUT.bin] [--country XX] [--restrictions pairs|triples|none]"; }

[ $# -ge 1 ] || usage
input=$1
shift
db=pathorn_osm
convert_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --db) [ $# -ge 2 ] || usage; db=$2; shift 2 ;;
    --graph) [ $# -ge 2 ] || usage; convert_args+=(--graph "$2"); shift 2 ;;
    --country) [ $# -ge 2 ] || usage; convert_args+=(--country "$2"); shift 2 ;;
    --restrictions) [ $# -ge 2 ] || usage; convert_args+=(--restrictions "$2"); shift 2 ;;
    *) usage ;;
  esac
done
[ -f "$input" ] || die "no extract at $input"
# The name goes into statements: plain identifiers only.
[[ $db =~ ^[a-z_][a-z0-9_]{0,62}$ ]] || die "database name must be lower-case letters, digits and _"
# The cluster's own databases: the load would fail in them only after the conversion, or fill
# the template of every database created later.
case $db in
  postgres | template0 | template1) die "$db is a system database of the cluster; choose another --db" ;;
esac
for v in HOST PORT USER PASSWORD SUPERUSER SUPERUSER_PASSWORD; do
  var=PATHORN_TEST_PG_$v
  [ -n "${!var:-}" ] || die "$var is not set: start a cluster with tests/support/pg_cluster.sh and eval its output"
done
# The tests copy that database for every case; map data in it would show up in all of them.
[ "$db" != "${PATHORN_TEST_PG_DB:-}" ] || die "$db is the template of the test databases; choose another --db"

if [ ! -x "$build/osm-convert" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target osm-convert >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
# The script goes to a file the server's client reads, not into memory.
"$build/osm-convert" "$input" --sql "$work/load.sql" "${convert_args[@]}"

if [ -z "$(pg_as_super -d postgres -tA -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" ]; then
  pg_create_road_database "$db"
elif [ -z "$(pg_as_role -d "$db" -tA -c "SELECT to_regclass('public.nodes')")" ]; then
  # A database without the tables (made by hand, or by a run killed while setting it up): set
  # them up here rather than fail the load on the first missing table.
  echo "load_osm: $db has no road-network tables; setting them up" >&2
  pg_set_up_road_database "$db" ||
    die "setting up the tables in $db failed; drop the database (DROP DATABASE $db) or choose another --db"
fi
start=$EPOCHREALTIME
pg_as_role -d "$db" -f "$work/load.sql"
seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
pg_as_role -d "$db" -tA -F ' ' -c "SELECT (SELECT count(*) FROM nodes), (SELECT count(*) FROM routing_edges),
  (SELECT count(*) FROM road_segments), (SELECT count(*) FROM addresses),
  (SELECT count(*) FROM charging_stations)" |
  while read -r nodes edges ways addresses stations; do
    printf '%s: %s nodes, %s routing edges, %s road segments, %s addresses, %s charging stations; loaded in %s s\n' \
      "$db" "$nodes" "$edges" "$ways" "$addresses" "$stations" "$seconds"
  done
