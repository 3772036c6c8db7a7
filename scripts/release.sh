#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# release.sh [MIPSEL_DEVHOST]: the shipped plug-in. A clean Release build of
# mirvak_419.so for the controller (cmake/toolchain-mipsel.cmake), stripped,
# packed as build-release/mirvak_419-<version>+<commit>-mipsel.tar.gz with
# SHA256SUMS, the check report with devhost (mipsel) as the host,
# check-plugin.sh to check it against the site's host, the README's
# integration section, the licence and the changelog. The host is MIPSEL_DEVHOST when given, else
# devhost built in the same tree. Writes under build-release/ only.
#
# Usage: scripts/release.sh [MIPSEL_DEVHOST]
# Exit status: 0 the tarball is made; 1 a step failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-release
jobs=${JOBS:-$(nproc)}

rm -rf "$out"
mkdir -p "$out"
tree=$out/tree
cmake -S . -B "$tree" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$out/configure.log"
targets=(mirvak_419)
[ $# -ge 1 ] || targets+=(devhost)
cmake --build "$tree" -j "$jobs" --target "${targets[@]}" >"$out/build.log" 2>&1 ||
    { tail -30 "$out/build.log"; exit 1; }
devhost=$(realpath "${1:-$tree/devhost}")

cache() { sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"; }
version=$(cache MIRVAK_FULL_VERSION)  # 1.0.0+<commit>
name=mirvak_419-$version-mipsel
stage=$out/$name
mkdir -p "$stage"

# The installed plug-in, stripped by the install rule.
cmake --install "$tree" --component plugin --prefix "$out/install" --strip >/dev/null
cp "$out/install/$(cache MIRVAK_PLUGIN_INSTALL_DIR)/mirvak_419.so" "$stage/"
cp "$tree/INTEGRATING.md" LICENSE CHANGELOG.md scripts/check-plugin.sh "$stage/"

# The host's libraries on the build machine: the staged jsoncpp and the cross
# compiler's run-time. The check runs on links to them and to the host in a
# folder of its own, so that the report names no folder of this machine and
# two builds of one commit give the same report.
view=$out/check
mkdir -p "$view/libs"
ln -s "$devhost" "$view/devhost"
ln -s "$(dirname "$(cache JSONCPP_LIBRARY)")" "$view/libs/jsoncpp"
libs=libs/jsoncpp
for lib in libstdc++.so.6 libc.so.6; do
    ln -sfn "$(dirname "$(realpath "$(mipsel-linux-gnu-g++ -print-file-name=$lib)")")" \
        "$view/libs/${lib%%.so*}"
    libs=$libs:libs/${lib%%.so*}
done
cp "$stage/mirvak_419.so" "$view/"
# The layout the plug-in was built with, checked against the headers it was
# built against: this repository's host/ (jsoncpp's headers for the probe:
# the build machine's, the same version as the staged ones).
ln -s "$root/host" "$view/host"
if ! (cd "$view" && "$root/scripts/check-plugin.sh" --host-headers host mirvak_419.so devhost "$libs") \
        >"$stage/check-report.txt"; then
    cat "$stage/check-report.txt"
    echo "release: the plug-in does not pass its check against devhost" >&2
    exit 1
fi
(cd "$stage" && sha256sum mirvak_419.so check-report.txt check-plugin.sh INTEGRATING.md LICENSE CHANGELOG.md \
    >SHA256SUMS)

# A tarball that depends on the sources only: fixed owner, order and times
# (SOURCE_DATE_EPOCH when set, else the commit's time).
stamp=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
tar -C "$out" --owner=0 --group=0 --numeric-owner --sort=name --mtime="@$stamp" \
    -cf - "$name" | gzip -n >"$out/$name.tar.gz"
echo "release: $out/$name.tar.gz"
