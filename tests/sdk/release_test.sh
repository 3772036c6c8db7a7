#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# release_test.sh MIPSEL_DEVHOST: scripts/release.sh, then its tarball as a
# customer gets it: unpacked elsewhere, the checksums verify, it holds exactly
# the stripped mipsel plug-in with its version, the passing check report
# (with the symbol versions the plug-in needs), check-plugin.sh (which runs
# there), the integration section, the licence and the changelog. Then the
# release of a second checkout of the same sources, in another folder: the
# same tarball, byte for byte (no folder of the build machine in the report
# or the .so).
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
devhost=$(realpath "$1")
cd "$(dirname "$0")/../.."
scripts/release.sh "$devhost"
version=$(sed -n 's/^project(mirvak_419 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
version=$version+$(git describe --always --dirty)
name=mirvak_419-$version-mipsel
tarball=build-release/$name.tar.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xzf "$tarball"
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }
root=$PWD
cd "$work/$name"
check "the checksums verify" "sha256sum --quiet -c SHA256SUMS"
check "exactly the seven files" \
    '[ "$(ls | LC_ALL=C sort | tr "\n" " ")" = "CHANGELOG.md INTEGRATING.md LICENSE SHA256SUMS check-plugin.sh check-report.txt mirvak_419.so " ]'
header=$(readelf -h mirvak_419.so)
sections=$(readelf -S mirvak_419.so)
note=$(readelf -p .note.mirvak mirvak_419.so)
check "a 32-bit little-endian MIPS plug-in" \
    'grep -q "Machine:.*MIPS" <<<"$header" && grep -q "ELF32" <<<"$header" && grep -q "little endian" <<<"$header"'
check "stripped" '! grep -q -e "\.symtab" -e "\.debug" <<<"$sections"'
check "carries version $version" 'grep -q "mirvak_419 version $version\$" <<<"$note"'
check "the report passes" '[[ $(tail -1 check-report.txt) == "result: ok: "* ]]'
check "the report lists the symbol versions the plug-in needs" \
    'grep -qE "^    libc\.so\.6: GLIBC_.*\(newest: GLIBC_" check-report.txt &&
     grep -qE "^    libstdc\+\+\.so\.6: .*CXXABI_.*GLIBCXX_" check-report.txt &&
     grep -qE "^    libgcc_s\.so\.1: GCC_" check-report.txt'
status=0
./check-plugin.sh --rootfs "$root/.deps/sysroot-mipsel" mirvak_419.so >"$work/shipped.txt" 2>&1 || status=$?
check "the shipped check-plugin.sh checks the plug-in in its own folder" \
    '[ $status -eq 0 ] && [[ $(tail -1 "$work/shipped.txt") == "result: ok: "*"symbol versions present in "* ]]' ||
    tail -5 "$work/shipped.txt"
status=0
./check-plugin.sh --host-headers . mirvak_419.so >"$work/headers.txt" 2>&1 || status=$?
check "and says that --host-headers needs a checkout" \
    '[ $status -eq 1 ] && grep -q "^FLAGGED: --host-headers needs this project.s sources" "$work/headers.txt"'
check "the integration section" 'grep -q "^scripts/check-plugin.sh" INTEGRATING.md'
check "the Apache-2.0 licence" 'grep -q "Apache License" LICENSE && grep -q "Version 2.0" LICENSE'
check "the changelog names the version" 'grep -q "^## \[${version%%+*}\]" CHANGELOG.md'
check "the report names no folder of the build machine" \
    '! grep -q -e "$root" -e "$HOME" -e /tmp/ check-report.txt'
# A changed byte is caught.
printf 'x' >>INTEGRATING.md
check "a changed file fails the checksums" '! sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1'

# The same sources elsewhere (uncommitted changes carried over).
cd "$root"
git clone -q --no-hardlinks . "$work/clone"
git diff HEAD --binary | git -C "$work/clone" apply --allow-empty
ln -s "$root/.deps" "$work/clone/.deps"
"$work/clone/scripts/release.sh" "$devhost" >"$work/clone.log" 2>&1 || { cat "$work/clone.log"; fail=1; }
check "a second checkout's release is the same tarball" \
    'cmp "$tarball" "$work/clone/build-release/$name.tar.gz"' ||
    diff <(tar -xzOf "$tarball" "$name/check-report.txt") \
         <(tar -xzOf "$work/clone/build-release/$name.tar.gz" "$name/check-report.txt") || true
exit $fail
