#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_plugin_layout_test.sh CHECK PLUGIN SOURCE_DIR CXX CXXFLAGS [--sanitized]: check-plugin.sh
# --host-headers passes on this repository's host/, and on copies of it with
# one host member added, two members swapped or one virtual operation moved
# fails, naming the member or the operation with ours and theirs. The same
# for --host-debug with a small host library built with -g from each copy
# (where abidw is installed).
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
check=$1; plugin=$2; src=$3; sanitized=${6:-}
export CXX=$4 CXXFLAGS=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# expect NAME STATUS FILE SED_EDIT LINE...: the check against host/ edited so
# in FILE (no edit: host/ as it is); each LINE a whole line of its output.
expect() {
    local name=$1 status=$2 file=$3 edit=$4; shift 4
    local dir=$work/$name rc=0 ok=yes out
    mkdir -p "$dir" && cp -r "$src/host" "$dir/"
    if [ -n "$file" ]; then
        sed -i "$edit" "$dir/host/$file"
        cmp -s "$src/host/$file" "$dir/host/$file" && { echo "FAILED: $name (the edit changed nothing)"; fail=1; return; }
    fi
    out=$("$check" $sanitized --host-headers "$dir" "$plugin" 2>&1) || rc=$?
    verdict "$name" "$status" $rc "$out" "$@"
    [ $abidw = yes ] || return 0
    # A host built from those headers with debug information: the record
    # read back from its DWARF gives the same differences.
    rc=0
    printf '#include "host/PMBusProtocol.h"\n#include "host/Provider.h"\nPMBusProtocol* probe_device;\nHLXSPDeviceProvider* probe_provider;\n' >"$dir/host.cpp"
    # shellcheck disable=SC2086  # the flags are words
    $CXX -std=c++17 -g -femit-class-debug-always -fPIC -shared $CXXFLAGS -I "$dir" "$dir/host.cpp" -o "$dir/host.so" ||
        { echo "FAILED: $name (the debug host does not build)"; fail=1; return; }
    out=$("$check" $sanitized --host-debug "$dir/host.so" "$plugin" 2>&1) || rc=$?
    local lines=()
    for line in "$@"; do
        case $line in
            "FLAGGED: layout differs: "*) lines+=("FLAGGED: layout differs from the host's debug information: ${line#FLAGGED: layout differs: }") ;;
            *) lines+=("  the layout matches the plug-in's ($(( entries - classes )) entries; debug information gives no alignment)") ;;
        esac
    done
    verdict "$name, from debug information" "$status" $rc "$out" "${lines[@]}"
}

# verdict NAME STATUS RC OUTPUT LINE...: the run ended with STATUS and
# printed each LINE whole, and a result line that counts the differences
# flagged (how many follow from one edit depends on the architecture) and
# says what to do.
verdict() {
    local name=$1 status=$2 rc=$3 out=$4 ok=yes n; shift 4
    local lines=("$@")
    n=$(grep -c "^FLAGGED: layout differs: " <<<"$out" || true)
    [ "$n" -eq 0 ] || lines+=("result: layout differs ($(entries "$n")); the plug-in must be rebuilt against these headers")
    n=$(grep -c "^FLAGGED: layout differs from the host's debug information: " <<<"$out" || true)
    [ "$n" -eq 0 ] || lines+=("result: layout differs from the host's debug information ($(entries "$n")); the plug-in must be rebuilt against the headers the host was built with")
    [ "$rc" -eq "$status" ] || ok=no
    for line in "${lines[@]}"; do grep -qxF -- "$line" <<<"$out" || { ok=no; echo "  missing line: $line"; }; done
    if [ $ok = yes ]; then echo "ok: $name"; else
        echo "FAILED: $name (status $rc, expected $status)"; grep -e FLAGGED -e "^  [a-z(]" <<<"$out" | tail -20; fail=1
    fi
}
entries() { if [ "$1" -eq 1 ]; then echo "1 entry"; else echo "$1 entries"; fi; }
abidw=yes
command -v abidw >/dev/null || { abidw=no; echo "abidw is not installed (abigail-tools): --host-debug not tried"; }

# The plug-in's own record: an entry's value, and the count.
record=$("$check" $sanitized "$plugin")
offset() { awk -v m="$1" '$1 == "offset" && $2 == m { print $3 }' <<<"$record"; }
slot() { awk -v m="$1" '$1 == "slot" && $2 == m { print $3 }' <<<"$record"; }
entries=$(sed -n 's/^host layout it was built against (\([0-9]*\) entries.*/\1/p' <<<"$record")
classes=$(grep -c '^    align ' <<<"$record")
expect "this repository's host/" 0 "" "" "  the layout matches the plug-in's ($entries entries)"
# A member of the host's own before run_state_: what follows it moves.
expect "a host member added" 1 HLXSPDevice.h 's/^\( *\)int run_state_\(.*\)$/\1int site_extra_ = 0;\n\1int run_state_\2/' \
    "FLAGGED: layout differs: HLXSPDevice::run_state_: offset ours $(offset HLXSPDevice::run_state_), theirs $(( $(offset HLXSPDevice::run_state_) + 4 ))"
# ao_names_ and ao_values_ swapped: each is where the other was.
expect "two host members swapped" 1 HLXVDevice.h \
    '/std::vector<std::string> ao_names_;/{h;d}; /std::map<std::string, float> ao_values_;/{G}' \
    "FLAGGED: layout differs: HLXVDevice::ao_names_: offset ours $(offset HLXVDevice::ao_names_), theirs $(( $(offset HLXVDevice::ao_names_) + $(offset HLXVDevice::threshold_levels_) - $(offset HLXVDevice::ao_values_) ))" \
    "FLAGGED: layout differs: HLXVDevice::ao_values_: offset ours $(offset HLXVDevice::ao_values_), theirs $(offset HLXVDevice::ao_names_)"
# ReadDi declared after ReadAi: the two trade slots.
expect "a virtual operation moved" 1 HLXVDevice.h \
    '/virtual int ReadDi(int channel);/{h;d}; /virtual float ReadAi(int channel);/{G}' \
    "FLAGGED: layout differs: HLXVDevice::ReadDi: slot ours $(slot HLXVDevice::ReadDi), theirs $(slot HLXVDevice::ReadAi)" \
    "FLAGGED: layout differs: HLXVDevice::ReadAi: slot ours $(slot HLXVDevice::ReadAi), theirs $(slot HLXVDevice::ReadDi)"
exit $fail
