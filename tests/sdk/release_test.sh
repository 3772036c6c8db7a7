#!/usr/bin/env bash
# release_test.sh MIPSEL_DEVHOST: scripts/release.sh, then its tarball as a
# customer gets it: unpacked elsewhere, the checksums verify, it holds exactly
# the stripped mipsel plug-in with its version, the passing check report and
# the integration section.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/release.sh "$1"
version=$(sed -n 's/^project(mirvak_419 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=mirvak_419-$version-mipsel
tarball=build-release/$name.tar.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xzf "$tarball"
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }
cd "$work/$name"
check "the checksums verify" "sha256sum --quiet -c SHA256SUMS"
check "exactly the four files" \
    '[ "$(ls | tr "\n" " ")" = "INTEGRATING.md SHA256SUMS check-report.txt mirvak_419.so " ]'
header=$(readelf -h mirvak_419.so)
sections=$(readelf -S mirvak_419.so)
note=$(readelf -p .note.mirvak mirvak_419.so)
check "a 32-bit little-endian MIPS plug-in" \
    'grep -q "Machine:.*MIPS" <<<"$header" && grep -q "ELF32" <<<"$header" && grep -q "little endian" <<<"$header"'
check "stripped" '! grep -q -e "\.symtab" -e "\.debug" <<<"$sections"'
check "carries version $version" 'grep -q "mirvak_419 version $version\$" <<<"$note"'
check "the report passes" '[ "$(tail -1 check-report.txt)" = "result: ok" ]'
check "the integration section" 'grep -q "^scripts/check-plugin.sh" INTEGRATING.md'
# A changed byte is caught.
printf 'x' >>INTEGRATING.md
check "a changed file fails the checksums" '! sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1'
exit $fail
