#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the suite against a throwaway PostgreSQL
# cluster, the suite again under AddressSanitizer/UndefinedBehaviorSanitizer, and a bounded fuzz
# run of the graph-file reader and the route searches. Ends with status 1 when any of them fails.
#
#   scripts/test.sh
#
# Environment: PATHORN_FUZZ_SECONDS (the fuzz run's length, default 60); CI=true (a test database
# that does not start fails the run).
set -euo pipefail
# shellcheck source=scripts/steps.sh
. "$(dirname "$0")/steps.sh"
help_from_header 0 "$@"
cd "$(dirname "$0")/.."
root=$PWD

step "Installing Debian packages" ./scripts/install-deps.sh

jobs=$(nproc)
build_step build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_step build-asan -DCMAKE_BUILD_TYPE=Debug -DPATHORN_SANITIZE=ON -DPATHORN_BENCH=OFF

# One throwaway cluster for both runs; stopped and deleted whatever happens.
pgdir=$(mktemp -d /tmp/pathorn-pg-XXXXXX)
cleanup() { tests/support/pg_cluster.sh stop "$pgdir" || true; }
trap cleanup EXIT
# An interrupted run leaves through the EXIT trap too, so no server is left behind.
trap 'exit 130' INT
trap 'exit 143' TERM
if [ -x tests/support/pg_cluster.sh ]; then
  echo "==> Starting the test database" >&2
  if settings=$(tests/support/pg_cluster.sh start "$pgdir"); then
    eval "$settings"
  else
    echo "warning: the test database could not be started" >&2
    [ "${CI:-}" = "true" ] && exit 1
  fi
fi

status=0
step "Running the tests" ctest --test-dir build --output-on-failure -j "$jobs" || status=1
step "Running the tests under the sanitizers" \
  env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

if [ -x fuzz/run.sh ]; then
  step "Fuzzing" fuzz/run.sh "${PATHORN_FUZZ_SECONDS:-60}" || status=1
fi
exit $status
