#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything and runs every suite: native, with ASan+UBSan, for the
# mipsel target under qemu-mipsel, and the fuzz targets (clang) for a bounded
# time. Installs what it needs first.
#
# Usage: scripts/test.sh
# Exit status: 0 every suite passed; 1 some suite failed (the last lines
# name each failed build, test and case).
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
[ $# -eq 0 ] || { echo "test.sh: takes no arguments (see --help)" >&2; exit 2; }
cd "$(dirname "$0")/.."
scripts/deps.sh test

# Two jobs more than the cores: builds wait on the disk and the end-to-end
# cases mostly on their lines' timing, so the cores stay busy.
jobs=$(($(nproc) + 2))
start=$SECONDS
# Each phase's header says how long the run has taken so far.
phase() { printf '=== %s (at %dm%02ds)\n' "$1" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)); }
failed=()  # "suite: test (case)" for each test that failed

# " (Suite.Case, ...)": the GoogleTest cases that failed inside the test
# NAME that runs a whole binary, from CTest's log of the run; empty if none.
failed_cases() {
  local cases
  cases=$(awk -v name="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Testing: " name "$" { inside = 1; next }
    inside && $0 ~ "^\"" name "\" end time" { inside = 0 }
    inside && /^\[  FAILED  \] [^ ]+\.[^ ]+ \(/ { printf "%s%s", sep, $4; sep = ", " }
  ' "$1/Testing/Temporary/LastTest.log" 2>/dev/null)
  [ -z "$cases" ] || printf ' (%s)' "$cases"
}

# Runs one preset's tests and adds each failed test to `failed`, named as
# "preset: binary (Suite.Case)" from CTest's list of failures.
run_suite() {
  local preset=$1 dir=$2 log=$2/Testing/Temporary/LastTestsFailed.log name
  rm -f "$log"
  ctest --preset "$preset" -j "$jobs" && return 0
  if [ -s "$log" ]; then
    while IFS= read -r name; do
      name=${name#*:}
      case $name in
        *.*) failed+=("$preset: ${name%%.*} (${name#*.})") ;;
        *) failed+=("$preset: $name$(failed_cases "$dir" "$name")") ;;
      esac
    done <"$log"
  else
    failed+=("$preset: ctest failed before any test ran")
  fi
}

for preset in native asan mipsel fuzz; do
  dir=build; [ "$preset" = native ] || dir=build-$preset
  phase "$preset: configure and build"
  # The fuzz suite runs the fuzz binaries alone: only they are built there.
  target=(); [ "$preset" = fuzz ] && target=(--target mirvak_fuzzers)
  if ! { cmake --preset "$preset" >/dev/null &&
         cmake --build --preset "$preset" -j "$jobs" "${target[@]}" >/dev/null; }; then
    failed+=("$preset: the build failed")
    continue
  fi
  phase "$preset: test"
  run_suite "$preset" "$dir"
done
# The integrator's build: the plug-in alone with the SDK template over a
# stand-in SDK, checked against devhost (mipsel); then the release tarball.
phase "integrator's SDK build"
JOBS=$jobs tests/sdk/sdk_build.sh build-mipsel/devhost || failed+=("sdk: tests/sdk/sdk_build.sh")
phase "release"
JOBS=$jobs tests/sdk/release_test.sh build-mipsel/devhost || failed+=("release: tests/sdk/release_test.sh")
phase "end"
if [ ${#failed[@]} -eq 0 ]; then
  echo "all suites passed"
  exit 0
fi
echo "failed:"
printf '  %s\n' "${failed[@]}"
exit 1
