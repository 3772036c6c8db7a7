#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_no_host_headers.sh CXX SOURCE_DIR INCLUDE_DIR...: the dependency list
# of every source of the plug-in, the host and the layers below them (their
# subfolders included) names nothing under /usr/include. A header the target
# does not have at all (SQLite's: the target build leaves out its sources)
# is listed as missing (-MG), not taken from the build machine.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
cxx=$1; src=$2; shift 2
incs=(-I"$src")
for d in "$@"; do incs+=(-isystem "$d"); done
fail=0
while IFS= read -r -d '' f; do
  deps=$("$cxx" -std=c++17 -fno-canonical-system-headers -DMIRVAK_VERSION=\"0\" "${incs[@]}" -M -MG "$f")
  if echo "$deps" | tr ' ' '\n' | grep -E '^/usr/include/' ; then
    echo "host header in the target build of $f"; fail=1
  fi
done < <(find "$src"/plugin "$src"/device "$src"/devhost "$src"/protocol "$src"/record "$src"/sys \
           -name '*.cpp' -print0 | sort -z)
[ $fail -eq 0 ] && echo "no host headers"
exit $fail
