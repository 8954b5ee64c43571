#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer/UndefinedBehaviorSanitizer and runs
# them for SECONDS in all (default 60), split between the graph-file reader and the route
# searches. Exits non-zero when a fuzzer finds a crash, a leak or a slow input.
#
#   fuzz/run.sh [SECONDS]
set -euo pipefail
# shellcheck source=scripts/steps.sh
. "$(dirname "$0")/../scripts/steps.sh"
help_from_header 1 "$@"
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=build-fuzz
# A route search does at most about linear work per step within its small budget: an input that
# takes longer than this is a fault, not a slow machine.
timeout=10
# The large seeds run once each. The hub of in-degree 60,000 takes 2-3 s under the sanitizers on
# an idle machine and 8-16 s with three busy processes on every core; a search that is quadratic
# at the hub takes minutes even when idle (the earlier triple search took 250 s). The limit is
# some 40 times the idle time, half that fault's.
large_timeout=120

CC=clang CXX=clang++ build_step "$build" -DPATHORN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -- \
  graph_fuzz search_fuzz graph_fuzz_corpus

# Seeds are written fresh by code; inputs the fuzzers find collect in their corpus directories
# between runs.
seeds="$build/fuzz/seeds"
large="$build/fuzz/seeds-large"
"$build/fuzz/graph_fuzz_corpus" "$seeds" "$large"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
common=(-max_len=16384 -timeout="$timeout" -rss_limit_mb=2048 -artifact_prefix="$build/fuzz/"
  -print_final_stats=1)

# The large seeds exceed the fuzzers' input length: each runs once.
"$build/fuzz/search_fuzz" -timeout="$large_timeout" -rss_limit_mb=2048 "$large"/*

for target in graph_fuzz search_fuzz; do
  corpus="$build/fuzz/corpus"
  [ "$target" = graph_fuzz ] || corpus="$build/fuzz/corpus-$target"
  mkdir -p "$corpus"
  "$build/fuzz/$target" -max_total_time="$((seconds / 2))" "${common[@]}" "$corpus" "$seeds"
done
