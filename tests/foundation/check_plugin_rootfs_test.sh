#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_plugin_rootfs_test.sh CHECK PLUGIN DEVHOST SYSROOT CC: check-plugin.sh
# --rootfs with devhost (the target's) as the loader passes on the Debian
# mipsel root file system the tests unpack (scripts/deps.sh test), and fails,
# naming the symbol version, on a root whose C library is older than the
# plug-in needs: a copy of that root (links to its files) whose libc.so.6 is
# a stub built here that defines every version the real one does up to the
# one before the newest GLIBC_2.x the plug-in needs, and nothing after.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
check=$1; plugin=$2; devhost=$3; sysroot=$4; cc=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

status=0
"$check" --rootfs "$sysroot" --loader "$devhost" "$plugin" >"$work/good.txt" 2>&1 || status=$?
check "the Debian root file system: the plug-in loads and polls a round" \
    '[ $status -eq 0 ] && grep -q "^  load trial: ok" "$work/good.txt" && [[ $(tail -1 "$work/good.txt") == "result: ok: "*"load trial under qemu-"*" passed" ]]' ||
    tail -20 "$work/good.txt"

# The newest C library version the plug-in needs, and the one before it.
needed=$(readelf -V -W "$plugin" | grep -o 'Name: GLIBC_2\.[0-9.]*' | sed 's/Name: //' | sort -V | tail -1)
libc=$(find "$sysroot" -name libc.so.6 -path "*/lib/*" | head -1)
[ -n "$needed" ] && [ -n "$libc" ] || { echo "no GLIBC_2 version needed, or no libc.so.6 in $sysroot"; exit 1; }
older=$(readelf -V -W "$libc" | sed -n 's/.*Rev: .*Name: \(GLIBC_2\.[0-9.]*\)$/\1/p' | sort -uV |
        awk -v n="$needed" '{ print } $0 == n { exit }' | sed '$d')

# The stub: each version a node of its own, chained as glibc's are.
{
    prev=
    for v in $older; do echo "$v { } $prev;"; prev=$v; done
} | sed 's/ ;$/;/' >"$work/libc.map"
echo 'int mirvak_stub_libc;' >"$work/stub.c"
"$cc" -shared -nostdlib -fPIC -Wl,-soname,libc.so.6 -Wl,--version-script="$work/libc.map" \
    -o "$work/libc.so.6" "$work/stub.c"

# The old root: the Debian root's files as links, but for its C library.
old=$work/old-root
rel=${libc#"$sysroot"/}
(cd "$sysroot" && find . -type d) | while read -r d; do mkdir -p "$old/$d"; done
(cd "$sysroot" && find . ! -type d) | while read -r f; do ln -s "$(realpath -s "$sysroot/$f")" "$old/$f"; done
rm "$old/$rel"
cp "$work/libc.so.6" "$old/$rel"

status=0
"$check" --rootfs "$old" --loader "$devhost" "$plugin" >"$work/old.txt" 2>&1 || status=$?
check "an older C library: the check fails naming $needed" \
    '[ $status -eq 1 ] && grep -qF "FLAGGED: the plug-in needs $needed of libc.so.6, which $old lacks (its newest GLIBC: $(echo "$older" | tail -1))" "$work/old.txt"' ||
    cat "$work/old.txt"
check "and the result names what to do" \
    'grep -qxE "result: $old lacks [0-9]+ symbol versions? or librar(y|ies) the plug-in or loader needs; .*sysroot.*" "$work/old.txt"' ||
    tail -3 "$work/old.txt"
check "and no load trial is run on it" '! grep -q "load trial: ok" "$work/old.txt"'
exit $fail
