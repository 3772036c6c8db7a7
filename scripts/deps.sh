#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the build needs on a Debian 12 machine, saying what it
# installs, and stages the target's jsoncpp. `deps.sh run` for the main job,
# `deps.sh test` for every suite (cross build, emulator, fuzzing).
#
# Usage: scripts/deps.sh [run|test]   (default: test)
# Exit status: 0 done; 1 an install or download failed; 2 bad usage.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."

what=${1:-test}
[ "$what" = run ] || [ "$what" = test ] ||
    { echo "deps.sh: $what: choose run or test (see --help)" >&2; exit 2; }
run_pkgs=(cmake make g++ libjsoncpp-dev libboost-date-time-dev libcli11-dev googletest libgtest-dev
          libsqlite3-dev)
run_pkgs+=(help2man)  # the man pages, made from the commands' --help
test_pkgs=("${run_pkgs[@]}" libgmock-dev libbenchmark-dev g++-mipsel-linux-gnu qemu-user
           clang-14 libclang-rt-14-dev jq valgrind)
# sqlite3: the store test runs the recovery that devhost names.
test_pkgs+=(sqlite3)
test_pkgs+=(dpkg-dev)  # dpkg-shlibdeps, for cpack's Debian package
test_pkgs+=(lintian)   # the package test runs it on the package
test_pkgs+=(abigail-tools)  # abidw: the layout check against a host's debug information
# The report's browser test: headless chromium, a CJK font for the alarm
# names (fontconfig lists it), zlib to read its screenshot, poppler-utils
# (pdftotext, pdfinfo) to read its PDF back.
test_pkgs+=(chromium fonts-wqy-microhei fontconfig zlib1g-dev poppler-utils)
# bench/soak.py (not a test) needs Python 3.
test_pkgs+=(python3)
[ "$what" = run ] && pkgs=("${run_pkgs[@]}") || pkgs=("${test_pkgs[@]}")

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# COMMAND...: an apt-get command, run again while another apt holds its lock
# (a second test run staging at the same time, the system's own updates), for
# ten minutes at most; its output is shown only when it fails.
retry_apt() {
  local out status try
  for ((try = 0; ; try++)); do
    status=0
    out=$("$@" 2>&1) || status=$?
    [ $status -ne 0 ] || return 0
    if [ $try -lt 120 ] && grep -q "Could not get lock" <<<"$out"; then
      sleep 5
      continue
    fi
    printf '%s\n' "$out" >&2
    return $status
  done
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
updated=no
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  retry_apt "${sudo_cmd[@]}" apt-get update -qq
  updated=yes
  DEBIAN_FRONTEND=noninteractive retry_apt "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

[ "$what" = run ] && exit 0

# The target's jsoncpp, unpacked into a build-local folder (installing mipsel
# -dev packages through multiarch is not reliable: libc versions skew).
stage=.deps/mipsel
if [ ! -f "$stage/usr/lib/mipsel-linux-gnu/libjsoncpp.so" ]; then
  echo "deps: staging jsoncpp for mipsel in $stage"
  if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    "${sudo_cmd[@]}" dpkg --add-architecture mipsel
    updated=no
  fi
  [ "$updated" = yes ] || retry_apt "${sudo_cmd[@]}" apt-get update -qq
  tmp=$(mktemp -d)
  (cd "$tmp" && chmod 777 . && retry_apt apt-get download -qq libjsoncpp25:mipsel libjsoncpp-dev:mipsel)
  mkdir -p "$stage"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$stage"; done
  rm -rf "$tmp"
fi
# Boost's headers serve every architecture; reach them through the stage so
# that a cross build's dependency list names nothing under /usr/include.
mkdir -p "$stage/include"
[ -e "$stage/include/boost" ] || ln -s /usr/include/boost "$stage/include/boost"
[ -e "$stage/include/CLI" ] || ln -s /usr/include/CLI "$stage/include/CLI"

# A vendor-style SDK for the SDK toolchain template's test: Debian's mipsel
# run-time and development packages unpacked with dpkg-deb -x into a sysroot,
# as an integrator's SDK ships them, with Boost's headers linked in. Debian's
# packages name absolute paths: its linker scripts (libc.so) are rewritten to
# the sysroot-relative "=" form and its absolute symbolic links (libm.so) made
# relative, so that nothing resolves outside the sysroot.
sysroot=.deps/sysroot-mipsel
sysroot_pkgs=(libc6 libc6-dev linux-libc-dev libgcc-s1 libstdc++6 libstdc++-12-dev
              libjsoncpp25 libjsoncpp-dev)
if [ ! -f "$sysroot/.staged" ]; then
  echo "deps: staging a mipsel sysroot in $sysroot"
  dpkg --print-foreign-architectures | grep -qx mipsel || {
    "${sudo_cmd[@]}" dpkg --add-architecture mipsel
    retry_apt "${sudo_cmd[@]}" apt-get update -qq
  }
  tmp=$(mktemp -d)
  (cd "$tmp" && chmod 777 . && retry_apt apt-get download -qq "${sysroot_pkgs[@]/%/:mipsel}")
  rm -rf "$sysroot" && mkdir -p "$sysroot"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  rm -rf "$tmp"
  root=$(cd "$sysroot" && pwd)
  find "$root" -type l -lname '/*' | while read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$(readlink "$link")")" "$link"
  done
  grep -lZs 'GNU ld script' "$root"/usr/lib/mipsel-linux-gnu/*.so |
    xargs -0 -r sed -i -E 's#([ (])(/(usr/)?lib/)#\1=\2#g'
  ln -sfn /usr/include/boost "$root/usr/include/boost"
  touch "$sysroot/.staged"
fi
# The stand-in SDK compiler (tests/sdk/standin-cc.sh) for that sysroot.
sdk=.deps/sdk-mipsel/bin
mkdir -p "$sdk"
for tool in gcc g++; do
  ln -sfn "$PWD/tests/sdk/standin-cc.sh" "$sdk/mipsel-linux-gnu-$tool"
done
