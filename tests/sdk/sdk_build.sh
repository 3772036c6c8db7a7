#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# sdk_build.sh MIPSEL_DEVHOST: the README's three integrator commands (configure
# with the SDK, build, check against the host), with the SDK toolchain template
# pointed at a stand-in SDK (Debian's mipsel cross compiler over a sysroot
# unpacked from Debian's packages, staged by scripts/deps.sh test) and the host
# headers at a copy of host/, once as a folder holding host/*.h and once as
# the headers themselves. The host is devhost (mipsel); its libraries are the
# sysroot's; the check also compares the layout against those headers (probe
# by the SDK's compiler) and loads the plug-in in devhost on the sysroot as
# the target's root file system. Then the build is checked to have taken nothing from outside the
# sysroot or from this repository's host/, host headers that differ where the
# compiler can tell fail the build, and devhost loads the plug-in and runs a
# replayed capture under qemu.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/../.."
root=$PWD
devhost=$(realpath "$1")
sdk=$root/.deps/sdk-mipsel/bin/mipsel-linux-gnu-
sysroot=$root/.deps/sysroot-mipsel
out=$root/build-sdk
rm -rf "$out"
mkdir -p "$out/nested" "$out/flat"
cp -r host "$out/nested/"
cp host/*.h "$out/flat/"

fail=0
for layout in nested flat; do
    echo "--- host headers as $layout"
    build=$out/build-$layout
    cmake -S . -B "$build" -DMIRVAK_PLUGIN_ONLY=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-sdk.cmake.example \
        -DMIRVAK_SDK_PREFIX="$sdk" -DMIRVAK_SDK_SYSROOT="$sysroot" \
        -DMIRVAK_HOST_INCLUDE_DIR="$out/$layout" >"$build.configure.log"
    cmake --build "$build" -j "${JOBS:-2}" >"$build.build.log" 2>&1 ||
        { cat "$build.build.log"; exit 1; }
    if grep -i 'warning' "$build.build.log"; then fail=1; fi
    # With the layout probe compiled by the SDK's compiler against the same
    # host headers, and the target's root file system (the sysroot) with
    # devhost loading the plug-in there.
    CXX=${sdk}g++ CXXFLAGS="-isystem $sysroot/usr/include/jsoncpp" \
    scripts/check-plugin.sh --host-headers "$out/$layout" --rootfs "$sysroot" --loader "$devhost" \
        "$build/mirvak_419.so" "$devhost" \
        "$sysroot/usr/lib/mipsel-linux-gnu:$sysroot/lib/mipsel-linux-gnu" >"$build.check.txt" ||
        { cat "$build.check.txt"; fail=1; }
    grep -q "^  the layout matches the plug-in's" "$build.check.txt" || { echo "no layout match"; fail=1; }
    grep -q "^  load trial: ok" "$build.check.txt" || { echo "no load trial"; fail=1; }
    tail -2 "$build.check.txt"

    # Every header from the sysroot, the compiler's own folder, Boost (linked
    # in), the copied host headers or device/, record/, plugin/.
    stray=$(cat "$build"/src/plugin/CMakeFiles/mirvak_419.dir/*.o.d | tr ' ' '\n' |
            grep '^/' | grep -v -e "^$sysroot/" -e '^/usr/lib/gcc-cross/' \
                -e '^/usr/include/boost/' -e "^$out/$layout/" -e "^$build/" \
                -e "^$root/plugin/" | sort -u || true)
    if [ -n "$stray" ]; then echo "headers from outside the SDK:"; echo "$stray"; fail=1; fi
done

# Host headers that renamed an operation, narrowed a member or widened the
# time stamp fail the build, each with its own message.
broken() {
    local name=$1 file=$2 edit=$3 message=$4
    rm -rf "$out/$name" && mkdir -p "$out/$name" && cp -r host "$out/$name/"
    sed -i "$edit" "$out/$name/host/$file"
    if cmp -s "host/$file" "$out/$name/host/$file"; then echo "no edit for $name"; fail=1; return; fi
    cmake -S . -B "$out/build-$name" -DMIRVAK_PLUGIN_ONLY=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-sdk.cmake.example \
        -DMIRVAK_SDK_PREFIX="$sdk" -DMIRVAK_SDK_SYSROOT="$sysroot" \
        -DMIRVAK_HOST_INCLUDE_DIR="$out/$name" >/dev/null
    if LC_ALL=C cmake --build "$out/build-$name" -j "${JOBS:-2}" >"$out/build-$name.log" 2>&1; then
        echo "FAILED: host headers with $name built"; fail=1
    elif grep -qF -- "$message" "$out/build-$name.log"; then
        echo "ok: host headers with $name fail the build"
    else
        echo "FAILED: host headers with $name fail without \"$message\""; fail=1
    fi
}
broken renamed_operation HLXSPDevice.h 's/virtual bool RefreshStatus();/virtual bool RefreshState();/' \
    "marked 'override', but does not override"
broken narrow_member HLXSPDevice.h 's/int run_state_ = 0;/unsigned char run_state_ = 0;/' \
    "HLXSPDevice::run_state_ holds 10 and 320"
broken wide_stamp HLXVDevice.h 's/unsigned char bytes\[7\];/unsigned char bytes[8];/' \
    "get_ttime gives the record's 7 time bytes"

# The plug-in, as built with the SDK, in devhost on the emulated target.
capture=tests/e2e/data/two_rounds.capture
if cmake/qemu-mipsel.sh "$devhost" --plugin "$out/build-nested/mirvak_419.so" \
        --replay "$capture" --format jsonl >"$out/replay.jsonl" 2>"$out/replay.err" &&
   grep -q '"event":"publish"' "$out/replay.jsonl"; then
    echo "devhost ran the SDK-built plug-in: $(grep -c '"event":"publish"' "$out/replay.jsonl") publications"
else
    echo "devhost could not run the SDK-built plug-in"; tail -5 "$out/replay.err"; fail=1
fi
[ $fail -eq 0 ] && echo "sdk build: ok"
exit $fail
