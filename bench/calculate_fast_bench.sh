#!/usr/bin/env bash
# Times whole `pathorn calculate-fast` processes on the ~1M-node synthetic network, written once as
# a version 7 file (reverse adjacency and main component embedded) and as a version 2 file (both
# computed at open), for a short, a medium and a long route.
#
#   bench/calculate_fast_bench.sh [RUNS]        (default 5 runs per case; the median is shown)
#
# Per case: graph load (from "Opening graph file" to the next log line), nearest-node lookup, route
# search and total time as the command reports them, the wall time of the process, and the share
# of the wall time spent outside the route search. Environment: PATHORN_BUILD_DIR (default build),
# BENCH_DATA_DIR (default $PATHORN_BUILD_DIR/bench-data; the graph files are kept there).
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

runs=${1:-5}
data=${BENCH_DATA_DIR:-$build/bench-data}

bench_build pathorn synthetic-graph

bench_config "$data/config"
for version in 7 2; do
  [ -f "$data/synthetic-v$version.bin" ] ||
    "$build/tests/synthetic-graph" 1000000 "$version" "$data/synthetic-v$version.bin"
done
echo "# no database targets" >"$data/config/database.yaml"
: >"$data/config/vehicles/velor_in.yaml"

# name start_lat start_lon end_lat end_lon
routes=(
  "short 48.2000 11.6000 48.2150 11.6200"
  "medium 48.2000 11.6000 48.4500 12.0000"
  "long 48.1500 11.5500 49.1000 13.0500"
)

# One run: prints "load_ms snap_ms route_ms total_ms wall_ms distance_km explored".
run_once() {
  local graph=$1 slat=$2 slon=$3 elat=$4 elon=$5 out t0 t1
  t0=$(date +%s%N)
  out=$(PATHORN_LOG=pathorn=info NO_COLOR=1 "$build/pathorn" calculate-fast -g "$graph" \
    --config-dir "$data/config" --start-lat "$slat" --start-lon "$slon" --end-lat "$elat" \
    --end-lon "$elon")
  t1=$(date +%s%N)
  awk -v wall_ns=$((t1 - t0)) '
    function secs(ts) { split(substr(ts, 12, 15), p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    /Opening graph file/ { opened = secs($1); next }
    opened && !loaded { loaded = secs($1) }
    /Nearest-node lookup:/ { snap = $NF; sub(/ms$/, "", snap) }
    /^Route time:/ { route = $3 }
    /^Total time:/ { total = $3 }
    /^Total distance:/ { km = $3 }
    /^Nodes explored:/ { explored = $3 }
    END { printf "%.1f %s %s %s %.1f %s %s\n", (loaded - opened) * 1000, snap, route, total,
          wall_ns / 1e6, km, explored }' <<<"$out"
}

printf '%-8s %-7s %9s %10s %8s %10s %10s %10s %10s %8s\n' file route km explored "load ms" \
  "snap ms" "route ms" "total ms" "wall ms" outside
for version in 7 2; do
  for r in "${routes[@]}"; do
    read -r name slat slon elat elon <<<"$r"
    graph="$data/synthetic-v$version.bin"
    run_once "$graph" "$slat" "$slon" "$elat" "$elon" >/dev/null  # warm the page cache
    for _ in $(seq "$runs"); do run_once "$graph" "$slat" "$slon" "$elat" "$elon"; done | bench_median 5 |
      while read -r load snap route total wall km explored; do
        printf '%-8s %-7s %9s %10s %8s %10s %10s %10s %10s %7.1f%%\n' "v$version" "$name" "$km" \
          "$explored" "$load" "$snap" "$route" "$total" "$wall" \
          "$(awk -v w="$wall" -v r="$route" 'BEGIN { print (w - r) * 100 / w }')"
      done
  done
done
