#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_layers_test.sh CHECK SOURCE_DIR: check_layers.sh passes on this
# tree, and on copies of it with one include planted fails, naming the file,
# the line and why; includes that keep to the layers (a C library header
# whose name starts like one of ours) still pass.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
check=$1; src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# name | file | the line planted after its first | status | what the output says
cases=(
    "as it is|||0|layers hold"
    "passive includes run|devhost/passive/listener.cpp|#include \"devhost/run/options.h\"|1|devhost/passive/listener.cpp:2: #include \"devhost/run/options.h\"  <- passive/ may use only the folders before it in devhost's layers ("
    "output includes lines|devhost/output/json.cpp|#include \"devhost/lines/line.h\"|1|devhost/output/json.cpp:2: #include \"devhost/lines/line.h\"  <- output/ may use only the folders before it in devhost's layers ("
    "a relative spelling|devhost/passive/listener.cpp|#include \"../run/options.h\"|1|devhost/passive/listener.cpp:2: #include \"../run/options.h\"  <- passive/ may use only"
    "brackets, below the lowest|devhost/framework/frame_line.cpp|#  include <devhost/store/store.h>|1|devhost/framework/frame_line.cpp:2: #  include <devhost/store/store.h>  <- framework/ is devhost's lowest layer"
    "a command includes another|devhost/monitor/monitor.cpp|#include \"devhost/run/run.h\"|1|devhost/monitor/monitor.cpp:2: #include \"devhost/run/run.h\"  <- a command's folder ("
    "a folder with no layer|devhost/extra/extra.cpp|#include \"devhost/output/json.h\"|1|devhost/extra/: a folder  <- not in the folder list of devhost/CMakeLists.txt"
    "devhost's own header|devhost/say.h|#include \"devhost/output/json.h\"|1|devhost/say.h:2: #include \"devhost/output/json.h\"  <- devhost/'s own headers are used by every folder and include none"
    "devhost includes the plug-in|devhost/run/options.cpp|#include \"device/mirvak_419.h\"|1|devhost/run/options.cpp:2: #include \"device/mirvak_419.h\"  <- devhost/ loads the plug-in"
    "the contract includes devhost|host/Provider.h|#include \"devhost/say.h\"|1|host/Provider.h:2: #include \"devhost/say.h\"  <- host/ holds the contract alone"
    "the C library's sys/|record/encoding.h|#include <sys/stat.h>|0|layers hold"
    "a lower layer, downwards|devhost/passive/listener.cpp|#include \"devhost/capture/writer.h\"|0|layers hold"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name file planted status says <<<"$c"
    dir=$work/${name// /_}
    mkdir -p "$dir"
    cp -r "$src/devhost" "$src/host" "$src/record" "$src/protocol" "$src/device" "$src/plugin" \
        "$src/sys" "$src/powersim" "$dir/"
    if [ -n "$file" ]; then
        mkdir -p "$dir/$(dirname "$file")"
        [ -e "$dir/$file" ] || echo "// SPDX-License-Identifier: Apache-2.0" >"$dir/$file"
        sed -i "1a $planted" "$dir/$file"
    fi
    rc=0
    out=$("$check" "$dir" 2>&1) || rc=$?
    if [ $rc -ne "$status" ] || ! grep -qF -- "$says" <<<"$out"; then
        echo "FAILED: $name: exit $rc (wanted $status), output:"
        sed 's/^/  /' <<<"$out"
        fail=1
    else
        echo "ok: $name"
    fi
done
exit $fail
