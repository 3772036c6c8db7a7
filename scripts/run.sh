#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: build natively and run the development host. Arguments go to
# devhost. What the build is doing goes to standard error, so that devhost's
# own output stays as it is. --help adds devhost's own once it is built.
#
# Usage: scripts/run.sh [DEVHOST_OPTION]...   (devhost --help, devhost(1))
# Exit status: devhost's; 1 when the build fails.
set -euo pipefail
case ${1:-} in -h | --help)
    sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    devhost=$(dirname "$0")/../build/devhost
    if [ -x "$devhost" ]; then echo; "$devhost" --help; fi
    exit 0 ;;
esac
cd "$(dirname "$0")/.."
scripts/deps.sh run

say() { printf 'run.sh: %s\n' "$*" >&2; }

# cmake's "[ 42%]" lines as one updating line on a terminal, otherwise a
# line at every further tenth.
progress() {
  local line pct last=-10
  while IFS= read -r line; do
    [[ $line =~ ^\[\ *([0-9]+)%\] ]] || continue
    pct=${BASH_REMATCH[1]}
    if [ -t 2 ]; then
      printf '\r  %3d%%' "$pct" >&2
    elif [ $((pct - last)) -ge 10 ]; then
      printf '  %3d%%\n' "$pct" >&2
      last=$pct
    fi
  done
  if [ -t 2 ]; then printf '\r' >&2; fi
}

# Builds the targets with the progress shown; the whole output is kept in
# build/run-build.log and shown when the build fails.
build() {
  cmake --build --preset native --target "$@" 2>&1 | tee build/run-build.log | progress
}

first_run=
[ -f build/CMakeCache.txt ] || first_run=" (about a minute on a first run)"
say "configuring and building devhost, the plug-in, powersim, ptybus and the man pages$first_run..."
started=$SECONDS
cmake --preset native >/dev/null
# Every program the READMEs use: devhost, the plug-in, powersim, ptybus, and
# the man pages (build/man/).
if ! build devhost mirvak_419 powersim_cli ptybus_cli mirvak_man_pages; then
  # A tree without powersim still runs devhost against a port or a replay.
  if ! build devhost mirvak_419; then
    cat build/run-build.log >&2
    say "the build failed (log: build/run-build.log)"
    exit 1
  fi
fi
say "built in $((SECONDS - started)) s; starting devhost"
exec build/devhost "$@"
