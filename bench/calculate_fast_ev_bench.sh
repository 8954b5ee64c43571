#!/usr/bin/env bash
# Times `pathorn calculate-fast --profile ev-default` end to end on the ~1M-node synthetic network
# with a small battery on a trip that needs several charging stops, and breaks the planning time
# down into route searches and the rest.
#
#   bench/calculate_fast_ev_bench.sh [RUNS]        (default 5 runs; the median is shown)
#
# Starts a throwaway PostgreSQL cluster (tests/support/pg_cluster.sh, stopped on exit) holding 400
# charging stations spread over the network: one in ten without a power value, one in ten at
# 11 kW (both left out by the 22 kW minimum), mixed plug types, some without plug data. The
# vehicle has 20 kWh, a CCS plug and charges to 80 %.
#
# Prints for the end-to-end runs: the planner's time ("EV route computed in"), the command's total
# time, the wall time and peak memory of the process; then ev_plan_bench's breakdown of the same
# trip in-process: the number of route searches the planner ran, their total time, the time
# outside them, and one car-fast search on the same trip for comparison.
# Environment: PATHORN_BUILD_DIR (default build), BENCH_DATA_DIR (default
# $PATHORN_BUILD_DIR/bench-data; the graph file is kept there), PG_BIN.
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

runs=${1:-5}
data=${BENCH_DATA_DIR:-$build/bench-data}

bench_build pathorn synthetic-graph ev_plan_bench

mkdir -p "$data"
graph=$data/synthetic-v7.bin
[ -f "$graph" ] || "$build/tests/synthetic-graph" 1000000 7 "$graph"

. tests/support/throwaway_pg.sh
throwaway_pg_start bench

# Positions from a fixed scramble of the station number over the network's box
# (48.10-49.18 N, 11.50-13.10 E).
throwaway_pg_psql <<'SQL'
INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, plug_types,
                               is_fast_ac, is_fast_dc, geometry)
SELECT i, 'bench', lat, lon, power_kw,
       CASE WHEN i % 3 = 0 THEN 'Operator ' || i END,
       CASE WHEN i % 3 = 1 THEN 'Network ' || (i % 7) END,
       (ARRAY['CCS', 'Type2', 'CHAdeMO', 'CCS, Type2', ' ccs ,type2,', NULL])[1 + i % 6],
       power_kw BETWEEN 19 AND 49, power_kw >= 50,
       ST_SetSRID(ST_MakePoint(lon, lat), 4326)
FROM (
  SELECT i,
         48.10 + ((i * 7919) % 1000) / 1000.0 * 1.08 AS lat,
         11.50 + ((i * 104729) % 997) / 997.0 * 1.60 AS lon,
         CASE WHEN i % 10 = 0 THEN NULL WHEN i % 10 = 1 THEN 11
              ELSE (ARRAY[22, 50, 75, 150, 300])[1 + i % 5] END::real AS power_kw
  FROM generate_series(1, 400) AS i
) AS s;
SQL

cfg=$data/ev-config
bench_config "$cfg"
throwaway_pg_database_yaml "$cfg/database.yaml"
printf 'battery_capacity_kwh: 20\ncharge_target_pct: 0.8\nplug_types: [CCS]\n' \
  >"$cfg/vehicles/velor_in.yaml"

trip=(48.1500 11.5500 49.1000 13.0500)
initial=20
reserve=2

# One run: prints "plan_ms total_ms wall_s peak_kib stops".
run_once() {
  local out
  out=$( { /usr/bin/time -f 'TIME %e %M' env PATHORN_LOG=pathorn=info NO_COLOR=1 \
    "$build/pathorn" calculate-fast -g "$graph" --config-dir "$cfg" --profile ev-default \
    --start-lat "${trip[0]}" --start-lon "${trip[1]}" --end-lat "${trip[2]}" \
    --end-lon "${trip[3]}" --initial-charge "$initial" --min-charge "$reserve"; } 2>&1)
  awk '
    /EV route computed in/ { plan = $NF; sub(/ms$/, "", plan) }
    /^Total time:/ { total = $3 }
    /^Charge stops:/ { stops = $3 }
    /^TIME / { wall = $2; peak = $3 }
    END { printf "%s %s %s %s %s\n", plan, total, wall, peak, stops }' <<<"$out"
}

run_once >/dev/null  # warm the page cache
echo "calculate-fast --profile ev-default, end to end (median of $runs runs):"
for _ in $(seq "$runs"); do run_once; done | bench_median 1 |
  while read -r plan total wall peak stops; do
    printf '  charge stops: %s\n  EV planning: %s ms\n  command total: %s ms\n' "$stops" "$plan" "$total"
    printf '  process wall time: %s s, peak memory: %.0f MiB\n' "$wall" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
  done

echo
echo "planner breakdown in-process (ev_plan_bench, median of $runs runs):"
"$build/bench/ev_plan_bench" "$graph" "${trip[@]}" 20 "$initial" "$reserve" 0.8 CCS "$runs" |
  sed 's/^/  /'
