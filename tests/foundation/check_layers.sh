#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_layers.sh SOURCE_DIR: the includes point one way.
#   - nothing below run/ in devhost/ includes run/, export/, report/, ports/,
#     monitor/ or scan/, and
#     those six (the commands) include none of the others;
#   - host/ (the contract) includes nothing of devhost/;
#   - record/ and protocol/ (pure) include nothing of devhost/, device/ or sys/;
#   - the plug-in (device/, plugin/) includes nothing of devhost/;
#   - sys/ and powersim/ include nothing of devhost/, device/ or plugin/.
# Every breach is printed as FILE:LINE: the include, and why it is refused.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
src=${1:?usage: check_layers.sh SOURCE_DIR}
cd "$src"

fail=0
# refuse WHY PATTERN FOLDER...: no source under FOLDER (subfolders
# included) includes a project header whose path matches PATTERN.
refuse() {
  local why=$1 pattern=$2; shift 2
  local dirs=()
  for d in "$@"; do [ -d "$d" ] && dirs+=("$d"); done
  [ ${#dirs[@]} -gt 0 ] || return 0
  local hits
  hits=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' \
           "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($pattern)" "${dirs[@]}" || true)
  if [ -n "$hits" ]; then
    while IFS= read -r h; do echo "$h  <- $why"; done <<<"$hits"
    fail=1
  fi
}

commands='devhost/(run|export|report|ports|monitor|scan)/'
refuse "below run/: the commands' folders are used by main.cpp alone" "$commands" \
  devhost/framework devhost/store devhost/output devhost/capture devhost/lines devhost/config
refuse "run/ uses no other command's folder" 'devhost/(export|report|ports|monitor|scan)/' devhost/run
refuse "export/ uses no other command's folder" 'devhost/(run|report|ports|monitor|scan)/' devhost/export
refuse "report/ uses no other command's folder" 'devhost/(run|export|ports|monitor|scan)/' devhost/report
refuse "ports/ uses no other command's folder" 'devhost/(run|export|report|monitor|scan)/' devhost/ports
refuse "monitor/ uses no other command's folder" 'devhost/(run|export|report|ports|scan)/' devhost/monitor
refuse "scan/ uses no other command's folder" 'devhost/(run|export|report|ports|monitor)/' devhost/scan
refuse "host/ holds the contract alone" 'devhost/' host
refuse "record/ and protocol/ stay pure" '(devhost|device|sys)/' record protocol
refuse "the plug-in never includes the development host" 'devhost/' device plugin
refuse "sys/ and powersim/ know no host and no plug-in" '(devhost|device|plugin)/' sys powersim

[ $fail -eq 0 ] && echo "layers hold"
exit $fail
