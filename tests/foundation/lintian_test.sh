#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# lintian_test.sh BUILD_DIR: cpack's Debian package of this build passes
# lintian: no error or warning (the tags that stay are overridden in the
# package, each with its reason: packaging/debian/lintian-overrides). Exit 77
# (skipped) where lintian is not installed (scripts/deps.sh test installs it).
# Exit status: 0 passed; 1 failed; 77 skipped (no lintian).
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
build=$1
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
package=$(ls "$work"/*.deb)
# Informational tags are shown, not failed on (--show-overrides would count
# the overridden warnings as failures).
lintian --fail-on error,warning --display-info "$package"
