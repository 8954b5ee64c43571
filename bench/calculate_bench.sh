#!/usr/bin/env bash
# Times whole `pathorn calculate` runs on a road network in a throwaway database cluster, split
# into its steps, with the peak resident memory per loaded edge, and the same routes with
# pgRouting's pgr_dijkstra over the same loading box as the reference a user would otherwise
# reach for; the two run alternately, one after the other, so that both see the same machine.
#
#   bench/calculate_bench.sh [RUNS]        (default 15 runs per case; the median is shown)
#
# Network: the Malta extract of ../shared/data/osm (relative to the project root), loaded with
# scripts/load_osm.sh when that script is there; otherwise, or with BENCH_SYNTHETIC=1, a
# synthetic street grid of about a million directed edges written with generate_series.
# pgRouting (Debian package postgresql-15-pgrouting) is installed here for the reference only;
# the product never uses it. Environment: PATHORN_BUILD_DIR (default build), PG_BIN,
# BENCH_SIDE (grid side, default 500). Peak memory comes from GNU time (Debian package time).
# "nodes" is the node statement, "edges" the edge statement after it, "load" both together.
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
. tests/support/throwaway_pg.sh

runs=${1:-15}
side=${BENCH_SIDE:-500}

bench_build pathorn
bench_install_pgrouting

throwaway_pg_start bench
work=$(mktemp -d)
trap 'throwaway_pg_stop; rm -rf -- "$work"' EXIT

extract=$(bench_malta_extract)
if [ "${BENCH_SYNTHETIC:-0}" != 1 ] && [ -x scripts/load_osm.sh ] && [ -n "$extract" ]; then
  network=malta
  db=pathorn_osm
  scripts/load_osm.sh "$extract" --db "$db" --country MT
  # name start_lat start_lon end_lat end_lon: Valletta to Sliema, and Cirkewwa to Marsaxlokk
  # across the island.
  routes=(
    "short 35.8989 14.5146 35.9122 14.5042"
    "crossing 35.9870 14.3310 35.8420 14.5440"
  )
else
  network="grid ${side}x${side}"
  db=pathorn_bench
  pg_create_road_database "$db"
  # Junctions about 100 m apart; each joined both ways to its east and north neighbours, with
  # road classes mixed so that car-fast prices them differently.
  pg_as_role -d "$db" <<SQL
INSERT INTO nodes (id, lat, lon, geometry)
SELECT r * $side + c + 1, 35.8 + r * 0.0009, 14.3 + c * 0.0011,
       ST_SetSRID(ST_MakePoint(14.3 + c * 0.0011, 35.8 + r * 0.0009), 4326)
FROM generate_series(0, $side - 1) r, generate_series(0, $side - 1) c;
INSERT INTO routing_edges (from_node, to_node, way_id, distance_m, highway_type)
SELECT a, b, w, d, (ARRAY['primary', 'secondary', 'tertiary', 'residential'])[1 + (w % 4)]
FROM (
  SELECT r * $side + c + 1 AS a, r * $side + c + 2 AS b, r AS w, 99.3::real AS d
  FROM generate_series(0, $side - 1) r, generate_series(0, $side - 2) c
  UNION ALL
  SELECT r * $side + c + 2, r * $side + c + 1, r, 99.3
  FROM generate_series(0, $side - 1) r, generate_series(0, $side - 2) c
  UNION ALL
  SELECT r * $side + c + 1, (r + 1) * $side + c + 1, $side + c, 100.1
  FROM generate_series(0, $side - 2) r, generate_series(0, $side - 1) c
  UNION ALL
  SELECT (r + 1) * $side + c + 1, r * $side + c + 1, $side + c, 100.1
  FROM generate_series(0, $side - 2) r, generate_series(0, $side - 1) c
) e;
SQL
  routes=(
    "short 35.9000 14.4000 35.9150 14.4200"
    "long 35.8100 14.3100 36.2000 14.7500"
  )
fi
bench_prepare_database "$db"

config=$work/config
bench_config "$config"
PATHORN_TEST_PG_DB=$db throwaway_pg_database_yaml "$config/database.yaml"
: >"$config/vehicles/velor_in.yaml"

# One run. Prints "connect nodes edges load store grid search report wall (ms) peak_kb n_edges
# start_id end_id km".
run_once() {
  local profile=$1 slat=$2 slon=$3 elat=$4 elon=$5 out t0 t1
  t0=$(date -u +%H:%M:%S.%N)
  out=$(PATHORN_LOG=pathorn=info,velorin_routing::database=info NO_COLOR=1 command time -f '%M' \
    -o "$work/rss" "$build/pathorn" calculate --config-dir "$config" --profile "$profile" \
    --start-lat "$slat" --start-lon "$slon" --end-lat "$elat" --end-lon "$elon")
  t1=$(date -u +%H:%M:%S.%N)
  awk -v t0="$t0" -v t1="$t1" -v rss="$(cat "$work/rss")" '
    function secs(ts) { split(ts, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    function at(line) { return secs(substr(line, 12, 15)) }
    /Connecting to/ { c0 = at($0); next }
    c0 && !c1 { c1 = at($0) }
    /Loading nodes from/ { n0 = at($0) }
    /Loaded [0-9]+ nodes/ { n1 = at($0) }
    /Loading edges from/ { e0 = at($0) }
    /Loaded [0-9]+ edges/ { e1 = at($0); edges = $(NF - 1) }
    /Building in-memory graph store/ { s0 = at($0) }
    /Graph built with/ { s1 = at($0) }
    /Building spatial grid/ { g0 = at($0) }
    /Spatial grid built/ { g1 = at($0) }
    /Trying to find route/ { r0 = at($0) }
    /Route found on attempt/ { r1 = at($0) }
    /Using start node:/ { from = $(NF - 3) }
    /Using end node:/ { to = $(NF - 3) }
    /Route found with/ { done = at($0) }
    /^Total distance:/ { km = $3 }
    END {
      end = secs(t1)
      printf "%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %d %d %s %s %s\n", (c1 - c0) * 1000,
        (n1 - n0) * 1000, (e1 - e0) * 1000, (e1 - n0) * 1000, (s1 - s0) * 1000, (g1 - g0) * 1000,
        (r1 - r0) * 1000, (end - done) * 1000, (end - secs(t0)) * 1000, rss, edges, from, to, km
    }' <<<"$out"
}

# pgr_dijkstra from the same start to the same end node over the edges of the same box, with the
# length as cost; prints the query's milliseconds as psql measures them.
pgr_once() {
  local from=$1 to=$2 slat=$3 slon=$4 elat=$5 elon=$6
  local box
  box=$(awk -v a="$slat" -v b="$slon" -v c="$elat" -v d="$elon" 'BEGIN {
    m = 0.1; printf "ST_MakeEnvelope(%.10g, %.10g, %.10g, %.10g, 4326)",
      (b < d ? b : d) - m, (a < c ? a : c) - m, (b > d ? b : d) + m, (a > c ? a : c) + m }')
  pg_as_role -d "$db" -At <<SQL | awk '/^Time:/ { print $2 }'
\\timing on
SELECT count(*) FROM pgr_dijkstra(
  'WITH bbox_nodes AS (SELECT id FROM nodes WHERE geometry && $box)
   SELECT row_number() OVER () AS id, re.from_node AS source, re.to_node AS target,
          re.distance_m::float8 AS cost
   FROM routing_edges re
   WHERE re.from_node IN (SELECT id FROM bbox_nodes) AND re.to_node IN (SELECT id FROM bbox_nodes)',
  $from, $to, directed => true);
SQL
}

echo "network: $network; $runs runs per case, median by wall time; times in ms;" \
  "car-short alternates with pgr_dijkstra (ratio: pathorn wall / pgr_dijkstra)"
printf '%-9s %-9s %7s %8s %7s %7s %7s %7s %7s %6s %7s %7s %8s %9s %8s %9s %6s\n' route profile km \
  edges connect nodes edges load store grid search report wall "peak MB" "B/edge" "pgr ms" ratio
for r in "${routes[@]}"; do
  read -r name slat slon elat elon <<<"$r"
  for profile in car-short car-fast; do
    read -r _ _ _ _ _ _ _ _ _ _ _ from to _ < <(run_once "$profile" "$slat" "$slon" "$elat" "$elon")
    : >"$work/runs"
    : >"$work/pgr"
    [ "$profile" != car-short ] || pgr_once "$from" "$to" "$slat" "$slon" "$elat" "$elon" >/dev/null
    for _ in $(seq "$runs"); do
      run_once "$profile" "$slat" "$slon" "$elat" "$elon" >>"$work/runs"
      if [ "$profile" = car-short ]; then
        pgr_once "$from" "$to" "$slat" "$slon" "$elat" "$elon" >>"$work/pgr"
      fi
    done
    read -r connect nodes edges load store grid search report wall rss n_edges from to km < <(
      bench_median 9 <"$work/runs")
    pgr=-
    ratio=-
    if [ -s "$work/pgr" ]; then
      pgr=$(bench_median 1 <"$work/pgr")
      ratio=$(awk -v a="$wall" -v b="$pgr" 'BEGIN { printf "%.2f", a / b }')
    fi
    printf '%-9s %-9s %7s %8s %7s %7s %7s %7s %7s %6s %7s %7s %8s %9.1f %8.0f %9s %6s\n' "$name" \
      "$profile" "$km" "$n_edges" "$connect" "$nodes" "$edges" "$load" "$store" "$grid" "$search" \
      "$report" "$wall" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" \
      "$(awk -v k="$rss" -v e="$n_edges" 'BEGIN { print (e > 0 ? k * 1024 / e : 0) }')" "$pgr" \
      "$ratio"
  done
done
