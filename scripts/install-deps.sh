#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, with apt-get (through
# sudo when not run as root). Safe to run again.
#
#   scripts/install-deps.sh
set -euo pipefail
# shellcheck source=scripts/steps.sh
. "$(dirname "$0")/steps.sh"
help_from_header 0 "$@"

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libpq-dev libyaml-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  libosmium2-dev libprotozero-dev
  postgresql-15 postgresql-15-postgis-3 pgbouncer
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps: installing ${missing[*]}" >&2

# sudo resets the environment, so the non-interactive front end is passed through env.
SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
