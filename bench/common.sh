# shellcheck shell=bash
# Sourced first by the bench scripts: strict mode, the project root as working directory, the
# build directory (PATHORN_BUILD_DIR, default build) and the helpers below.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${PATHORN_BUILD_DIR:-build}

# Configures the build directory as a release build and builds the given targets in it.
bench_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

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
