#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The wall time of a default `devhost scan` (8 speeds x addresses 1-32,
# 100 ms for a unit to start its reply, 2 s of listening first), on a ptybus
# at 9600 baud with no unit on it and with one powersim unit at address 5,
# against the bound the scan states up front.
#
#   bench/scan_bench.sh [BUILD_DIR] [RUNS]   (default: build, 3 runs each)
#
# Prints each run and the median of each case. Everything goes to a scratch
# folder removed at the end; the bus and the simulator are stopped by their
# pids. Takes about RUNS x 100 s.
# Exit status: 0 measured; 1 a run failed; 2 bad usage or a missing binary.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
for f in devhost powersim ptybus; do
  [ -x "$build/$f" ] || { echo "missing $build/$f: build the native preset first" >&2; exit 2; }
done

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

"$build/ptybus" --ends 2 --baud 9600 --links "$scratch" >"$scratch/bus.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready$' "$scratch/bus.out" && break; sleep 0.1; done
grep -q '^ready$' "$scratch/bus.out" || { echo "ptybus did not start" >&2; exit 1; }

# One scan: its wall time in seconds; the bound it stated, to the side.
scan_once() {
  local start end
  start=$(date +%s.%N)
  "$build/devhost" scan --port "$scratch/end1" --format jsonl >"$scratch/scan.out" 2>"$scratch/scan.err"
  end=$(date +%s.%N)
  grep -o 'at most [0-9.]* s' "$scratch/scan.err" | head -1 >"$scratch/bound"
  echo "$start $end" | awk '{ printf "%.2f\n", $2 - $1 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_case() {
  local name=$1 times=()
  for i in $(seq "$runs"); do
    times+=("$(scan_once)")
    echo "$name run $i: ${times[-1]} s ($(grep -c '"event":"unit"' "$scratch/scan.out" || true) units found)"
  done
  echo "$name: median $(printf '%s\n' "${times[@]}" | median) s of $runs; the scan said $(cat "$scratch/bound")"
}

run_case "empty bus"
echo '{"address": 5}' >"$scratch/unit.json"
"$build/powersim" --port "$scratch/end0" --baud 9600 --scenario "$scratch/unit.json" 2>/dev/null &
pids+=($!)
sleep 1
run_case "one unit at address 5"
