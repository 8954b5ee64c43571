# shellcheck shell=bash
# Sourced by the scripts that run long steps (the demo, the tests, the benchmarks, the loader):
# each step says on standard error when it begins and how long it took, and a build shows its
# own progress lines there, so that a first run on a slow machine is never silent. Standard
# output keeps only what the script itself shows. help_from_header gives those scripts (and the
# package installation) their -h and --help.

# help_from_header MOST "$@": for -h or --help, prints the calling script's header comment, which
# says what it does and takes, and ends the script with status 0 (also when the reader has gone);
# another option, or more than MOST arguments, ends it with status 1. Called before any work.
help_from_header() {
  local most=$1
  shift
  case ${1-} in
    -h | --help)
      sed -n '2,/^[^#]/{/^# shellcheck/d;s/^# \{0,1\}//p}' "$0" || [ $? = 141 ]
      exit 0
      ;;
    -*) echo "$0: no option $1 ($0 --help tells what it takes)" >&2; exit 1 ;;
  esac
  [ $# -le "$most" ] || { echo "$0: too many arguments ($0 --help tells what it takes)" >&2; exit 1; }
}

# step TITLE COMMAND...: runs COMMAND as the step TITLE; the step's status is the command's.
step() {
  local title=$1 start=$EPOCHREALTIME status=0 seconds
  shift
  echo "==> $title" >&2
  "$@" || status=$?
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
  if [ "$status" -eq 0 ]; then
    echo "==> $title: done in $seconds s" >&2
  else
    echo "==> $title: failed after $seconds s" >&2
  fi
  return "$status"
}

# build_step DIR [CMAKE OPTION...] [-- TARGET...]: configures the build directory DIR (with
# options such as -DCMAKE_BUILD_TYPE=Debug) and builds the targets, or everything, as one step.
# The build's progress lines go to standard error: on a terminal one line that keeps changing,
# elsewhere a line per file built.
build_step() {
  local words=" $* " what=everything
  [[ $words != *" -- "* ]] || what=${words#* -- }
  step "Building in $1: ${what% }" build_in "$@"
}

build_in() {
  local dir=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -eq 0 ] || { shift; [ $# -eq 0 ] || set -- --target "$@"; }
  cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null &&
    cmake --build "$dir" -j "$(nproc)" "$@" >&2
}
