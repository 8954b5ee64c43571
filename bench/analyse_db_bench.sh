#!/usr/bin/env bash
# Times `pathorn analyse` on the Malta road database in a throwaway cluster: the whole database
# beside pgRouting's pgr_connectedComponents over the same routing edges (the two run alternately,
# one after the other, so that both see the same machine), and `--bbox-margin 0.5` around a route
# across the island, with the share of the wall time spent waiting for the server.
#
#   bench/analyse_db_bench.sh [RUNS]        (default 15 runs per case; the median is shown)
#
# Needs the Malta extract of ../shared/data/osm (relative to the project root) and
# scripts/load_osm.sh. pgRouting (Debian package postgresql-15-pgrouting) is installed here for
# the reference only; the product never uses it. Environment: PATHORN_BUILD_DIR (default build),
# PG_BIN. Peak memory comes from GNU time (Debian package time).
#
# Columns (ms): connect (the connection open and its session set up), load (nodes, then edges),
# statistics (the three statistics statements after the analysis), coordinates (the coordinate
# check and the report), wall; "server" is the share of the wall time spent in connect, load,
# statistics and coordinates, where the command waits on the database.
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
. tests/support/throwaway_pg.sh

runs=${1:-15}
extract=$(bench_malta_extract)
if [ -z "$extract" ] || [ ! -x scripts/load_osm.sh ]; then
  echo "analyse_db_bench: needs ../shared/data/osm/malta-*.osm.pbf and scripts/load_osm.sh" >&2
  exit 1
fi

bench_build pathorn
bench_install_pgrouting

throwaway_pg_start analyse
work=$(mktemp -d)
trap 'throwaway_pg_stop; rm -rf -- "$work"' EXIT

db=pathorn_osm
scripts/load_osm.sh "$extract" --db "$db" --country MT
bench_prepare_database "$db"

config=$work/config
bench_config "$config"
PATHORN_TEST_PG_DB=$db throwaway_pg_database_yaml "$config/database.yaml"
: >"$config/vehicles/velor_in.yaml"
# Cirkewwa to Marsaxlokk: with a margin of 0.5 degrees the box holds the whole island.
printf 'route:\n  start:\n    latitude: 35.9870\n    longitude: 14.3310\n  end:\n    latitude: 35.8420\n    longitude: 14.5440\n' \
  >"$config/navigation.yaml"

# One run with the extra arguments ARGS. Prints "connect load statistics coordinates wall (ms)
# server_share peak_kb edges components".
analyse_once() {
  local out t0 t1
  t0=$(date -u +%H:%M:%S.%N)
  out=$(PATHORN_LOG=pathorn=info,pathorn::analysis=info NO_COLOR=1 command time -f '%M' \
    -o "$work/rss" "$build/pathorn" analyse --config-dir "$config" "$@")
  t1=$(date -u +%H:%M:%S.%N)
  awk -v t0="$t0" -v t1="$t1" -v rss="$(cat "$work/rss")" '
    function secs(ts) { split(ts, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    function at(line) { return secs(substr(line, 12, 15)) }
    /Connecting to/ { c0 = at($0) }
    /Starting graph analysis/ { c1 = at($0) }
    /Loading nodes and edges from database/ { l0 = at($0) }
    /Loaded [0-9]+ nodes and [0-9]+ edges/ { l1 = at($0); edges = $(NF - 1) }
    /Loading way statistics/ { s0 = at($0) }
    /Analyzing coordinates/ { a0 = at($0) }
    /^  Total components:/ { components = $NF }
    END {
      end = secs(t1)
      s1 = a0 ? a0 : end
      coordinates = a0 ? end - a0 : 0
      wall = end - secs(t0)
      wait = (c1 - c0) + (l1 - l0) + (s1 - s0) + coordinates
      printf "%.1f %.1f %.1f %.1f %.1f %.2f %d %d %d\n", (c1 - c0) * 1000, (l1 - l0) * 1000,
        (s1 - s0) * 1000, coordinates * 1000, wall * 1000, wait / wall, rss, edges, components
    }' <<<"$out"
}

# pgr_connectedComponents over every routing edge; prints the query's milliseconds as psql
# measures them and the number of components.
pgr_once() {
  pg_as_role -d "$db" -At <<'SQL' | awk '/^Time:/ { ms = $2 } /^[0-9]+$/ { n = $1 } END { print ms, n }'
\timing on
SELECT count(DISTINCT component) FROM pgr_connectedComponents(
  'SELECT row_number() OVER () AS id, from_node AS source, to_node AS target,
          distance_m::float8 AS cost
   FROM routing_edges');
SQL
}

echo "network: malta; $runs runs per case, median by wall time; times in ms"
printf '%-15s %8s %7s %7s %10s %11s %7s %7s %8s %9s %9s %11s %6s\n' case edges components connect \
  load statistics coords wall server "peak MB" "B/edge" "pgr ms" ratio
analyse_once >/dev/null # warm the caches
pgr_once >/dev/null
: >"$work/whole"
: >"$work/pgr"
for _ in $(seq "$runs"); do
  analyse_once >>"$work/whole"
  pgr_once >>"$work/pgr"
done
: >"$work/box"
for _ in $(seq "$runs"); do analyse_once --bbox-margin 0.5 >>"$work/box"; done

read -r pgr pgr_components < <(bench_median 1 <"$work/pgr")
for c in whole box; do
  read -r connect load statistics coordinates wall server rss edges components < <(
    bench_median 5 <"$work/$c")
  reference=-
  ratio=-
  if [ "$c" = whole ]; then
    reference="$pgr ($pgr_components)"
    ratio=$(awk -v a="$wall" -v b="$pgr" 'BEGIN { printf "%.2f", a / b }')
  fi
  printf '%-15s %8s %7s %7s %10s %11s %7s %7s %7.0f%% %9.1f %9.0f %11s %6s\n' \
    "$([ "$c" = whole ] && echo whole || echo 'margin 0.5')" "$edges" "$components" "$connect" \
    "$load" "$statistics" "$coordinates" "$wall" "$(awk -v s="$server" 'BEGIN { print s * 100 }')" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$rss" -v e="$edges" 'BEGIN { print (e > 0 ? k * 1024 / e : 0) }')" "$reference" \
    "$ratio"
done
