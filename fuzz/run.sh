#!/usr/bin/env bash
# Builds the graph-file fuzz target with clang under AddressSanitizer/UndefinedBehaviorSanitizer
# and runs it for SECONDS (default 60). Exits non-zero when the fuzzer finds a crash, a leak or a
# slow input. Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DPATHORN_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target graph_fuzz graph_fuzz_corpus -j 4

# Seeds are written fresh by code; inputs the fuzzer finds collect in corpus/ between runs.
seeds="$build/fuzz/seeds"
corpus="$build/fuzz/corpus"
mkdir -p "$corpus"
"$build/fuzz/graph_fuzz_corpus" "$seeds"

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/graph_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$build/fuzz/" -print_final_stats=1 "$corpus" "$seeds"
