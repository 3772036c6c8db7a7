#!/usr/bin/env bash
# check_no_host_headers.sh CXX SOURCE_DIR INCLUDE_DIR...: the dependency list
# of every plug-in and host source names nothing under /usr/include.
set -euo pipefail
cxx=$1; src=$2; shift 2
incs=(-I"$src")
for d in "$@"; do incs+=(-isystem "$d"); done
fail=0
for f in "$src"/plugin/*.cpp "$src"/devhost/*.cpp "$src"/protocol/*.cpp; do
  [ -f "$f" ] || continue
  deps=$("$cxx" -std=c++17 -fno-canonical-system-headers -DMIRVAK_VERSION=\"0\" "${incs[@]}" -M "$f")
  if echo "$deps" | tr ' ' '\n' | grep -E '^/usr/include/' ; then
    echo "host header in the target build of $f"; fail=1
  fi
done
[ $fail -eq 0 ] && echo "no host headers"
exit $fail
