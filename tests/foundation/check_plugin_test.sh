#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_plugin_test.sh CHECK PLUGIN CC CXX JSONCPP_LIBRARY LIB_DIRS [--sanitized]
# The plug-in check against small fake hosts and a fake plug-in, built here
# with the build's compilers: a host that exports the whole framework passes;
# one that lacks one framework symbol, or does not pull in jsoncpp, is
# reported by name; a plug-in that needs a foreign library or a symbol of no
# known origin is flagged.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
check=$1; plugin=$2; cc=$3; cxx=$4; jsoncpp=$5; lib_dirs=$6; sanitized=${7:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The framework's symbols as the plug-in references them: unversioned, not
# jsoncpp's, not weak. A C++ name never clashes with a C library function.
readelf --dyn-syms -W "$plugin" |
    awk '$7 == "UND" && $5 != "WEAK" && $8 ~ /^_Z/ && $8 !~ /@/ && $8 !~ /^_Z(N|NK|TVN|TIN|TSN)4Json/ { print $8 }' |
    sort -u >"$work/framework.txt"
dropped=_Z9get_ttimeRKN5boost10posix_time5ptimeE
grep -qx "$dropped" "$work/framework.txt" || { echo "the plug-in no longer calls get_ttime"; exit 1; }

# fake_host NAME [SKIP_SYMBOL] [--no-jsoncpp]: an executable exporting a stub
# for every framework symbol (but SKIP_SYMBOL).
fake_host() {
    local name=$1 skip=${2:-} json=("-Wl,--no-as-needed" "$jsoncpp")
    [ "${3:-}" = --no-jsoncpp ] && json=()
    { grep -vx "${skip:-^$}" "$work/framework.txt" | sed 's/.*/char &[8];/'
      echo 'int main(void) { return 0; }'; } >"$work/$name.c"
    "$cc" -fno-builtin -o "$work/$name" "$work/$name.c" -Wl,--export-dynamic "${json[@]}"
}
fake_host full
fake_host no_ttime "$dropped"
fake_host no_json "" --no-jsoncpp

cat >"$work/foreign.cpp" <<'EOF'
namespace mystery { void f(); }
extern "C" void entry() { mystery::f(); }
EOF
"$cxx" -shared -fPIC -o "$work/foreign.so" "$work/foreign.cpp" -Wl,--no-as-needed "$jsoncpp"

fail=0
# expect NAME STATUS TEXT... -- ARGS: the check's status, and each TEXT as a
# whole line of its output (leading spaces aside).
expect() {
    local name=$1 status=$2; shift 2
    local texts=()
    while [ "$1" != -- ]; do texts+=("$1"); shift; done
    shift
    local out rc=0
    out=$("$check" $sanitized "$@" 2>&1) || rc=$?
    local ok=yes lines
    [ "$rc" -eq "$status" ] || ok=no
    lines=$(sed 's/^ *//' <<<"$out")
    for t in "${texts[@]}"; do
        grep -qxF -- "$t" <<<"$lines" || { ok=no; echo "  missing line: $t"; }
    done
    if [ $ok = yes ]; then
        echo "ok: $name"
    else
        echo "FAILED: $name (status $rc, expected $status)"; echo "$out" | tail -20; fail=1
    fi
}

expect "a host exporting the framework" 0 \
    "every undefined symbol is provided by the host or its libraries" \
    "result: ok: version stamp and layout record present; NEEDED libraries within the system run-time; every undefined symbol of a known origin; every undefined symbol provided by full and its libraries" \
    -- "$plugin" "$work/full" "$lib_dirs"
expect "a host missing get_ttime" 1 \
    "not provided by the host or its libraries (1):" \
    "get_ttime(boost::posix_time::ptime const&)" \
    "result: the host lacks symbols the plug-in needs (listed above); build the plug-in against this host's headers with its compiler and standard library" \
    -- "$plugin" "$work/no_ttime" "$lib_dirs"
expect "a host without jsoncpp" 1 \
    "Json::Value::~Value()" \
    -- "$plugin" "$work/no_json" "$lib_dirs"
expect "a plug-in needing a foreign library and an unknown symbol" 1 \
    "FLAGGED: NEEDED library outside the system run-time: $(readelf -d "$work/foreign.so" |
        sed -n 's/.*(NEEDED).*\[\(libjsoncpp[^]]*\)\].*/\1/p')" \
    "FLAGGED: undefined symbol of no known origin: mystery::f()" \
    "result: 1 NEEDED library beyond the system run-time; rebuild the plug-in without linking it (jsoncpp and the host framework come from the host process)" \
    "result: 1 undefined symbol of no known origin; rebuild the plug-in without what references them, or link that code into it" \
    -- "$work/foreign.so"
expect "usage" 2 -- 
expect "an unknown option" 2 "check-plugin: unknown option: --rootfs=x" -- --rootfs=x "$plugin"
expect "help" 0 "check-plugin.sh --help" "Exit status 0 when nothing is flagged, 1 when something is, 2 on bad usage." -- --help
exit $fail
