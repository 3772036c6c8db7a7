#!/usr/bin/env bash
# The main job: build natively and run the development host. Arguments go to
# devhost (see `scripts/run.sh --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake --preset native >/dev/null
cmake --build --preset native --target devhost mirvak_419 powersim_cli >/dev/null 2>&1 ||
  cmake --build --preset native --target devhost mirvak_419
exec build/devhost "$@"
