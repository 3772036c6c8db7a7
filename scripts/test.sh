#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything and runs every suite: native, with ASan+UBSan, for the
# mipsel target under qemu-mipsel, and the fuzz targets (clang) for a bounded
# time. Installs what it needs first.
#
# Usage: scripts/test.sh
# Exit status: 0 every suite passed; 1 some suite failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
[ $# -eq 0 ] || { echo "test.sh: takes no arguments (see --help)" >&2; exit 2; }
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
status=0
for preset in native asan mipsel fuzz; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" || status=1
done
# The integrator's build: the plug-in alone with the SDK template over a
# stand-in SDK, checked against devhost (mipsel); then the release tarball.
echo "=== integrator's SDK build"
JOBS=$jobs tests/sdk/sdk_build.sh build-mipsel/devhost || status=1
echo "=== release"
JOBS=$jobs tests/sdk/release_test.sh build-mipsel/devhost || status=1
[ $status -eq 0 ] && echo "all suites passed" || echo "some suite failed"
exit $status
