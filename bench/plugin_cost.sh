#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the plug-in costs per steady round (alarm mode 2, all eight rules on,
# DATAFLAGs clear), against the goals of at most 20,000 instructions per
# steady round, the gate calls of its 2 s cycle included, and no heap
# allocation in the plug-in's code.
#
#   bench/plugin_cost.sh [BUILD_DIR]       (default: build, the native preset)
#
# 1. Instructions: build/bench/plugin_cost_bench under callgrind, collection
#    switched on in the plug-in's entry points (RefreshStatus, process_payload)
#    and off again in the host operations they call, with 4 and 40 rectifier
#    modules; the gate called at a fixed 50 calls per second, and at the rate
#    of the host loop as it stands. The bench zeroes the counters after its
#    second round and dumps each later cycle as its gate part and its round
#    part, so only whole steady cycles are counted.
# 2. The host loop's rate: devhost, under callgrind, replaying a capture of
#    steady rounds; its calls of the gate per round, from callgrind's call
#    counts.
# 3. Allocations: the bench with its counting malloc, which charges each
#    allocation to the innermost plug-in or host frame of its stack.
#
# Everything the runs write goes to a scratch folder that is removed at the
# end. Takes about two minutes (the gate runs in real time).
#
# Exit status: 0 measured (the verdicts are in the table); 1 a run failed;
# 2 the build or valgrind is missing.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bench/plugin_cost_bench
plugin=$build/mirvak_419.so
devhost=$build/devhost
rounds=${PLUGIN_COST_ROUNDS:-5}
for f in "$bench" "$plugin" "$devhost"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f: build the native preset first" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "valgrind is needed (scripts/deps.sh test)" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Exact names for --toggle-collect: callgrind's wildcards clash when several
# patterns share a prefix, so every function is named in full, as nm shows it.
defined() { nm -C --defined-only "$1" | sed -n 's/^[0-9a-f]* [TW] //p'; }
defined "$plugin" >"$scratch/plugin.names"
defined "$bench" >"$scratch/bench.names"
defined "$devhost" >"$scratch/devhost.names"
entry_gate=$(grep -m1 '^pmbuspower_419<.*>::RefreshStatus()$' "$scratch/plugin.names")
entry_reply=$(grep -m1 '^pmbuspower_419<.*>::process_payload()$' "$scratch/plugin.names")
round_done=$(grep -m1 '^UniDataDevice<.*>::RoundDone()$' "$scratch/plugin.names")
# The host operations the plug-in calls in a round. The two-argument
# write_pmbus_cmd is left collected (a few instructions): it calls the
# four-argument one, and toggling both would switch collection back on.
host_ops='^(HLXSPDevice::(RefreshStatus|Reset|OpenPort)\(\)|PMBusProtocol::write_pmbus_cmd\(unsigned char, unsigned char, unsigned char const\*, int\)|HLXVDevice::(SendSP|CheckThresholdBool|SaveDeviceHistory|CheckAOReport|CheckThreshold|DoBatchCheckThreshold)\(.*\)|get_ttime\(.*\))$'
toggles() {  # toggles NAMES_FILE
  printf -- '--toggle-collect=%s\n' "$entry_gate" "$entry_reply"
  grep -E "$host_ops" "$1" | sed 's/^/--toggle-collect=/'
}
mapfile -t bench_toggles < <(toggles "$scratch/bench.names")

# Instructions in the dumps a run made at one kind of client request.
dumped() {  # dumped OUT_PREFIX TRIGGER
  local n=0 f
  for f in "$1".*; do
    grep -q "^desc: Trigger: Client Request: $2\$" "$f" || continue
    n=$((n + $(sed -n 's/^summary: //p' "$f")))
  done
  echo $n
}

# Calls of a function in a callgrind output file (names are compressed to
# "(id)" after their first mention).
calls_of() {  # calls_of FILE NAME
  awk -v name="$2" '
    /^c?fn=\(/ {
      s = $0; sub(/^c?fn=/, "", s)
      id = substr(s, 1, index(s, ")")); rest = substr(s, length(id) + 2)
      if (rest != "") names[id] = rest
      if ($0 ~ /^cfn=/) callee = id
      next
    }
    /^calls=/ { split(substr($0, 7), c, " "); calls[callee] += c[1] }
    END { for (id in names) if (names[id] == name) n += calls[id]; print n + 0 }' "$1"
}

# run_bench MODULES RATE TAG: instructions per steady round (total, gate,
# round) and gate calls per round.
run_bench() {
  local out=$scratch/cg.$3
  valgrind --tool=callgrind --collect-atstart=no "${bench_toggles[@]}" \
    --callgrind-out-file="$out.%p" "$bench" --plugin "$plugin" --modules "$1" \
    --rounds "$rounds" --gate-rate "$2" >"$scratch/plugin.$3.log" 2>"$scratch/bench.$3"
  local gate reply calls
  gate=$(dumped "$out" gate)
  reply=$(dumped "$out" round)
  calls=$(sed -n 's/^gate_calls_per_round //p' "$scratch/bench.$3")
  echo "$(((gate + reply) / rounds)) $((gate / rounds)) $((reply / rounds)) $calls"
}

echo "plug-in cost per steady round ($rounds steady rounds a run; goals: <= 20,000 instructions, 0 allocations)"
echo

# The host loop as it stands: its gate calls per steady round.
"$bench" --write-capture "$scratch/steady.capture" --modules 4 --rounds "$rounds"
valgrind --tool=callgrind --callgrind-out-file="$scratch/devhost.%p" "$devhost" \
  --plugin "$plugin" --replay "$scratch/steady.capture" --format jsonl \
  --output "$scratch/devhost.jsonl" --plugin-log "$scratch/devhost.plugin.log" \
  2>"$scratch/devhost.err" || { cat "$scratch/devhost.err" >&2; exit 1; }
devhost_out=$(ls "$scratch"/devhost.[0-9]* | head -1)
host_calls=$(calls_of "$devhost_out" "$entry_gate")
host_rounds=$(calls_of "$devhost_out" "$round_done")
[ "$host_rounds" -gt 1 ] || { echo "devhost completed no rounds" >&2; exit 1; }
# Rounds come every 2 s; the first call starts the first round.
host_per_round=$(awk -v c="$host_calls" -v r="$host_rounds" 'BEGIN { printf "%.1f", (c - 1) / (r - 1) }')
host_rate=$(awk -v p="$host_per_round" 'BEGIN { printf "%.2f", p / 2 }')
echo "host loop (devhost --replay, under callgrind): $host_calls gate calls over $host_rounds rounds," \
  "$host_per_round a round, $host_rate a second"
echo

printf '%-8s %-22s %12s %10s %10s %12s %s\n' modules "gate rate" "instr/round" gate round "gate calls" goal
for modules in 4 40; do
  for rate in 50 "$host_rate"; do
    read -r total gate reply calls < <(run_bench "$modules" "$rate" "$modules.$rate")
    label="$rate/s"
    [ "$rate" = 50 ] && label="50/s (fixed)" || label="$rate/s (host loop)"
    verdict=ok; [ "$total" -le 20000 ] || verdict="over 20,000"
    printf '%-8s %-22s %12s %10s %10s %12s %s\n' "$modules" "$label" "$total" "$gate" "$reply" \
      "$calls" "$verdict"
  done
done
echo

printf '%-8s %14s %14s %14s %s\n' modules "plug-in allocs" "plug-in bytes" "host allocs" goal
for modules in 4 40; do
  "$bench" --plugin "$plugin" --modules "$modules" --rounds "$rounds" --allocs \
    >"$scratch/plugin.allocs.log" 2>"$scratch/allocs.$modules"
  get() { sed -n "s/^$1 //p" "$scratch/allocs.$modules"; }
  n=$(get plugin_allocs_per_round)
  verdict=ok; [ "$n" = 0.0 ] || verdict="not 0"
  printf '%-8s %14s %14s %14s %s\n' "$modules" "$n" "$(get plugin_bytes_per_round)" \
    "$(get host_allocs_per_round)" "$verdict"
  sed -n 's/^site \([^ ]*\) \([^ ]*\) /  per round: \1 allocations, \2 bytes in /p' \
    "$scratch/allocs.$modules"
done
