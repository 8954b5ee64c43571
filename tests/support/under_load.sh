#!/usr/bin/env bash
# Runs COMMAND beside busy processes, N for every core (default 3), each spinning on the CPU
# until COMMAND ends: a check that the tests, the sanitizer run and the fuzz step hold on a busy
# machine, where every time-out and every race shows first.
#
#   tests/support/under_load.sh [-n N] COMMAND...     e.g. tests/support/under_load.sh .ci/run
set -euo pipefail
per_core=3
if [ "${1:-}" = -n ]; then
  per_core=$2
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [-n N] COMMAND..." >&2; exit 2; }

burners=()
stop_burners() { [ ${#burners[@]} -eq 0 ] || kill "${burners[@]}" 2>/dev/null || true; }
trap stop_burners EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq 1 $(($(nproc) * per_core))); do
  bash -c 'while :; do :; done' &
  burners+=($!)
done
echo "under_load: ${#burners[@]} busy processes on $(nproc) cores" >&2
status=0
"$@" || status=$?
exit $status
