#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# plugin_binding_test.sh DEVHOST PLUGIN CAPTURE [EMULATOR]
# The plug-in runs its own code inside devhost, as on the site host: devhost
# replays CAPTURE with PLUGIN under the dynamic loader's binding trace (it
# loads the plug-in with RTLD_NOW, so the trace names every symbol the
# plug-in's relocations need, called in the run or not), and
#   - every binding from the plug-in into devhost is the host framework's
#     (its classes, get_ttime) or the C run-time's (an object devhost holds
#     by a copy relocation, and time(), which a replay sets);
#   - devhost exports nothing else, but what the libraries it loads name
#     too (the linker exports those, so that one copy serves both).
# EMULATOR (qemu-user) runs the target's programs; the trace is then the
# target's own loader's.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
devhost=$1; plugin=$2; capture=$3; emulator=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

trace=(LD_DEBUG=bindings "LD_DEBUG_OUTPUT=$work/trace")
if [ -n "$emulator" ]; then
    # For the emulated program only, not for the emulator's own loader.
    run=("$emulator" -E "${trace[0]}" -E "${trace[1]}" "$devhost")
else
    run=(env "${trace[@]}" "$devhost")
fi
if ! "${run[@]}" --plugin "$plugin" --replay "$capture" --format jsonl \
        >"$work/out.jsonl" 2>"$work/err"; then
    echo "FAILED: devhost did not replay the capture"; tail -5 "$work/err"; exit 1
fi
grep -q '"event":"publish"' "$work/out.jsonl" || { echo "FAILED: no publication"; exit 1; }
cat "$work"/trace.* >"$work/bindings" 2>/dev/null || true
[ -s "$work/bindings" ] || { echo "FAILED: the loader wrote no binding trace"; exit 1; }

# binding file FROM [n] to TO [n]: normal symbol `NAME' [VERSION]
# as "FROM TO NAME", the objects by their file names.
sed -n "s/^.*binding file \([^ ]*\) \[[0-9]*\] to \([^ ]*\) \[[0-9]*\]: [a-z]* symbol \`\([^']*\)'.*/\1 \2 \3/p" \
    "$work/bindings" | awk '{ n = split($1, a, "/"); m = split($2, b, "/"); print a[n], b[m], $3 }' \
    | sort -u >"$work/edges"
host_name=$(basename "$devhost"); plugin_name=$(basename "$plugin")

# The C run-time's objects that devhost holds in its own image.
readelf -rW "$devhost" | awk '$3 ~ /_COPY$/ { sub(/@.*/, "", $5); print $5 }' | sort -u >"$work/copies"

# framework: demangled names on standard input; the host framework's pass.
framework() {
    grep -Ev -e '^((vtable|typeinfo|typeinfo name) for )?(VDeviceInterface|HLXVDevice|HLXSPDevice|HLXController|PMBusProtocol|Provider|HLXSPDeviceProvider|rule_value)(::|$)' \
        -e '^get_ttime\(' || true
}
# report TITLE FILE: the names in FILE, demangled, under TITLE; 1 when any.
report() {
    [ -s "$2" ] || return 0
    echo "FAILED: $1 ($(wc -l <"$2")):"
    c++filt <"$2" | sed 's/^/  /' | head -40
    return 1
}
fail=0

awk -v from="$plugin_name" -v to="$host_name" '$1 == from && $2 == to { print $3 }' "$work/edges" \
    | sort -u >"$work/into_host"
grep -q '^_ZN10HLXVDevice6SendSP' "$work/into_host" ||
    { echo "FAILED: the trace shows no binding of the plug-in to the framework in devhost"; fail=1; }
# Names that are not the framework's, by their demangled form (one a line,
# so the two lists stay in step).
paste -d ' ' "$work/into_host" <(c++filt <"$work/into_host") | while read -r raw shown; do
    printf '%s\n' "$shown" | framework | grep -q . || continue
    grep -qxF "$raw" "$work/copies" || [ "$raw" = time ] || echo "$raw"
done >"$work/foreign_bindings"
report "bindings of $plugin_name into devhost beyond the host framework" "$work/foreign_bindings" || fail=1

# What devhost exports, against what the libraries it loaded name.
awk -v from="$plugin_name" -v to="$host_name" '$1 != from && $1 != to { print $1 }' "$work/edges" | sort -u >"$work/libraries"
sed -n "s/^.*binding file \([^ ]*\) \[[0-9]*\] to .*/\1/p" "$work/bindings" | sort -u | while read -r path; do
    grep -qxF "$(basename "$path")" "$work/libraries" || continue
    if [ -f "$path" ]; then
        readelf --dyn-syms -W "$path" | awk '$7 != "Ndx" && $8 != "" { sub(/@.*/, "", $8); print $8 }'
    fi
done | sort -u >"$work/referenced"
readelf --dyn-syms -W "$devhost" |
    awk '$5 != "LOCAL" && $7 != "UND" && $7 != "Ndx" && $8 != "" { sub(/@.*/, "", $8); print $8 }' \
    | sort -u >"$work/exports"
[ -s "$work/exports" ] || { echo "FAILED: no dynamic symbols read from devhost"; fail=1; }
paste -d ' ' "$work/exports" <(c++filt <"$work/exports") | while read -r raw shown; do
    printf '%s\n' "$shown" | framework | grep -q . || continue
    grep -qxF "$raw" "$work/copies" "$work/referenced" || [ "$raw" = time ] || echo "$raw"
done >"$work/foreign_exports"
report "devhost exports beyond the host framework" "$work/foreign_exports" || fail=1

if [ $fail -eq 0 ]; then
    echo "ok: $(wc -l <"$work/into_host") bindings of $plugin_name into devhost, all the host framework's or the C run-time's; devhost exports $(wc -l <"$work/exports") symbols"
fi
exit $fail
