# shellcheck shell=bash
# Sourced first by the bench scripts: strict mode, the project root as working directory, the
# build directory (PATHORN_BUILD_DIR, default build) and the helpers below.
set -euo pipefail
# shellcheck source=scripts/steps.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/steps.sh"
help_from_header 1 "$@"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${PATHORN_BUILD_DIR:-build}

# Configures the build directory as a release build and builds the given targets in it.
bench_build() { build_step "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- "$@"; }

# A configuration directory DIR for commands that take their route from the command line: the
# navigation file's route is a placeholder; the vehicle file goes into DIR/vehicles.
bench_config() {
  mkdir -p "$1/vehicles"
  printf 'route:\n  start:\n    latitude: 0\n    longitude: 0\n  end:\n    latitude: 0\n    longitude: 0\n' \
    >"$1/navigation.yaml"
}

# The middle line of standard input, ordered by the numbers of column K.
bench_median() {
  sort -n -k"$1" | awk '{ rows[NR] = $0 } END { print rows[int((NR + 1) / 2)] }'
}

# pgRouting (Debian package postgresql-15-pgrouting), the reference that the database benchmarks
# compare with; the product never uses it.
bench_install_pgrouting() {
  [ ! -f /usr/share/postgresql/15/extension/pgrouting.control ] || return 0
  local sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -q postgresql-15-pgrouting >/dev/null
}

# The Malta extract of ../shared/data/osm (relative to the project root), or nothing.
bench_malta_extract() { ls ../shared/data/osm/malta-*.osm.pbf 2>/dev/null | head -n1 || true; }

# Gives the road database DB of the running throwaway cluster the planner statistics that a
# maintained database has, and adds pgRouting to it.
bench_prepare_database() {
  pg_as_role -d "$1" -c 'ANALYZE nodes' -c 'ANALYZE routing_edges' -c 'ANALYZE charging_stations' \
    -c 'ANALYZE road_segments' -c 'ANALYZE way_nodes'
  pg_as_super -d "$1" -c 'CREATE EXTENSION IF NOT EXISTS pgrouting' >/dev/null
}

# Seconds since the epoch with nanoseconds, for wall times.
bench_now() { date -u +%s.%N; }
