#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# install_test.sh BUILD_DIR PLUGIN_DIR_FROM_BIN SOURCE_DIR [EMULATOR]: cmake
# --install into a fresh prefix puts exactly the expected files in place, the
# plug-in where an installed devhost looks for it, and the installed devhost
# finds and runs it without --plugin (under EMULATOR in a cross build); cpack
# makes the build's package (a Debian package natively, the plug-in's tarball
# in a cross or plug-in-only build) with the same files; the package's
# example unit runs what it installs and is hardened.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
build=$1; plugin_dir=$2; src=$3; emulator=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)-1    # the Debian package's
full_version=$(cache MIRVAK_FULL_VERSION)  # the binaries' and the tarball's: with the commit
cpack_var() { sed -n "s/^set($1 \"\(.*\)\")$/\1/p" "$build/CPackConfig.cmake"; }
plugin_only=no
[ "$(cpack_var CPACK_GENERATOR)" = TGZ ] && plugin_only=yes

# The plug-in's files, and the tools' (in every build that has them).
lib=$(cache MIRVAK_PLUGIN_INSTALL_DIR)
doc=share/doc/mirvak-419-devhost
if [ $plugin_only = yes ]; then
    plugin_files="$lib/mirvak_419.so
share/doc/mirvak_419/INTEGRATING.md
share/doc/mirvak_419/LICENSE"
else
    plugin_files="$lib/mirvak_419.so
$doc/INTEGRATING.md"
fi
tools_files=
if [ "$(cache MIRVAK_PLUGIN_ONLY)" != ON ]; then
    tools_files="bin/devhost
bin/powersim
bin/ptybus
$doc/README-devhost.md
$doc/README-powersim.md
$doc/README.md
$doc/changelog.Debian.gz
$doc/changelog.gz
$doc/copyright
share/lintian/overrides/mirvak-419-devhost
$doc/examples/devhost.service
share/bash-completion/completions/devhost
share/bash-completion/completions/powersim
share/bash-completion/completions/ptybus
$(cd "$src/powersim/examples" && ls | sed "s|^|$doc/examples/|")
$doc/examples/two_rounds.capture"
    # The man pages, made from the commands' --help where they run (no
    # cross build).
    if [ -z "$emulator" ] && [ "$(cache MIRVAK_MAN_PAGES)" = ON ]; then
        tools_files+=$(printf '\nshare/man/man1/%s.1.gz' devhost devhost-export devhost-monitor \
            devhost-ports devhost-report devhost-scan powersim ptybus)
    fi
fi
expected=$(printf '%s\n%s\n' "$plugin_files" "$tools_files" | grep . | sort)
# What the package holds: the plug-in alone in its tarball, all in the .deb.
if [ $plugin_only = yes ]; then
    expected_packed=$(echo "$plugin_files" | sort)
else
    expected_packed=$expected
fi

fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
check "cmake --install puts exactly the expected files" '[ "$installed" = "$expected" ]' ||
    diff <(echo "$expected") <(echo "$installed") || true
check "the installed plug-in carries version $full_version" \
    '[ "$(readelf -p .note.mirvak "$work/prefix/$lib/mirvak_419.so" | sed -n "s/.*  //p" | tail -1)" = "mirvak_419 version $full_version" ]'
if [ -n "$tools_files" ]; then
    check "the plug-in is where an installed devhost looks ($plugin_dir from bin/)" \
        '[ -f "$work/prefix/bin/$plugin_dir/mirvak_419.so" ]'
    # Without --plugin: nothing beside bin/devhost, so the installed folder.
    status=0
    $emulator "$work/prefix/bin/devhost" --replay "$src/tests/e2e/data/two_rounds.capture" \
        --format jsonl >"$work/run.out" 2>"$work/run.err" || status=$?
    [ $status -eq 0 ] || cat "$work/run.err"
    check "the installed devhost finds the plug-in and polls the capture" \
        '[ $status -eq 0 ] && [ "$(grep -c "\"event\":\"publish\"" "$work/run.out")" -eq 2 ]'
    check "it names the plug-in it loaded and its version" \
        'sed "s/^[0-9T:-]*Z //" "$work/run.err" | grep -x "devhost: plug-in $work/prefix/bin/$plugin_dir/mirvak_419.so, version $full_version" >/dev/null'
fi

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
if [ $plugin_only = yes ]; then
    name=$(cpack_var CPACK_PACKAGE_FILE_NAME)
    package=$work/packages/$name.tar.gz
    packed=$(tar -tzf "$package" 2>/dev/null | grep -v '/$' | sed "s|^$name/||" | sort || true)
    check "cpack makes $name.tar.gz with the installed files" \
        '[[ $name == mirvak_419-plugin-$full_version-* ]] && [ "$packed" = "$expected_packed" ]'
else
    package=$(ls "$work"/packages/mirvak-419-devhost_"$version"_*.deb 2>/dev/null || true)
    packed=$(dpkg-deb -c "$package" 2>/dev/null | awk '$1 !~ /^d/ { print $6 }' |
             sed 's|^\./usr/||' | sort || true)
    check "cpack makes the Debian package with the installed files" \
        '[ "$packed" = "$expected_packed" ]'
    check "the package depends on jsoncpp's run-time" \
        '[[ $(dpkg-deb -f "$package" Depends) == *libjsoncpp* ]]'
    check "its maintainer has an address" \
        '[[ $(dpkg-deb -f "$package" Maintainer) =~ \<[^@\ ]+@[^@\ ]+\>$ ]]'
    mkdir "$work/control"
    dpkg-deb -e "$package" "$work/control"
    check "no maintainer scripts (no ldconfig for the private plug-in folder)" \
        '[ -z "$(ls "$work/control" | grep -v -x -e control -e md5sums)" ]'
    mkdir "$work/unpacked"
    dpkg-deb -x "$package" "$work/unpacked"
    check "the changelogs are the sources' (gzip -9n: the same bytes from the same sources)" \
        'cmp -s <(gzip -dc "$work/unpacked/usr/$doc/changelog.gz") "$src/CHANGELOG.md" &&
         [ "$(gzip -9nc "$src/CHANGELOG.md" | sha256sum)" = "$(sha256sum <"$work/unpacked/usr/$doc/changelog.gz")" ]'
    # The installed README names only what the package installs.
    named=$(grep -o -E "/usr/[A-Za-z0-9_./-]*[A-Za-z0-9_]" "$work/unpacked/usr/$doc/README.md" | sort -u)
    absent=$(for p in $named; do [ -e "$work/unpacked$p" ] || echo "$p"; done)
    check "the installed README names only installed files${absent:+ (not: $absent)}" \
        '[ -n "$named" ] && [ -z "$absent" ]'
    # devhost's README as installed names no source-tree path.
    tree=$(grep -n -E '(^|[^A-Za-z0-9_./-])(build|scripts|tests)/' "$work/unpacked/usr/$doc/README-devhost.md" | head -3 || true)
    check "the installed README-devhost.md names no source-tree path${tree:+ (line $tree)}" '[ -z "$tree" ]'
    # The example unit runs the packaged devhost and plug-in, and stays
    # hardened where systemd-analyze judges a unit file offline (exposure
    # 2.0 at most; 8.4 before the hardening).
    unit=$work/unpacked/usr/$doc/examples/devhost.service
    runs=$(sed -n 's|^ExecStart=/usr/\([^ ]*\) --plugin /usr/\([^ ]*\) .*|\1 \2|p' "$unit")
    check "the example unit runs the packaged devhost and plug-in" \
        '[ "$runs" = "bin/devhost $lib/mirvak_419.so" ]'
    if systemd-analyze security --offline=yes "$unit" >"$work/security" 2>&1; then
        check "the example unit is hardened ($(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]* [A-Z]*\).*/\1/p' "$work/security"))" \
            'systemd-analyze security --offline=yes --threshold=20 "$unit" >/dev/null 2>&1'
    fi
fi
exit $fail
