#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes docs/report.png, the README's picture of a report, as the report's
# browser test makes its page: devhost records the test's AC failure
# against powersim into a site database, `devhost report` writes the page
# with a title, site, engineer and notes, and headless chromium takes its
# top as a screenshot. Everything but the picture goes into a scratch
# folder that is removed afterwards.
#
# Usage: docs/report-png.sh [BUILD_DIR]   (default: build, the native build)
# Exit status: 0 written; 1 a step failed (its output is shown); 2 bad usage.
set -euo pipefail
case ${1:-} in -h | --help)
    sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0 ;;
esac
[ $# -le 1 ] || { echo "usage: docs/report-png.sh [BUILD_DIR]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
chromium=$(command -v chromium || command -v chromium-browser) ||
    { echo "report-png.sh: needs chromium (scripts/deps.sh test installs it)" >&2; exit 1; }
for prog in devhost powersim; do
    [ -x "$build/$prog" ] || { echo "report-png.sh: no $build/$prog: build first" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# chromium and devhost keep their state in the scratch folder; the page's
# times are those of a site at UTC+08:00, as in the browser test.
export HOME=$scratch XDG_CONFIG_HOME=$scratch XDG_CACHE_HOME=$scratch XDG_STATE_HOME=$scratch
export TMPDIR=$scratch TZ=CST-8
data=$root/tests/report/data
cd "$scratch"
printf 'Mains cut at the breaker for the test.\nModule 2 replaced and checked.\n' >notes.txt
if ! "$build/devhost" --simulate "$data/ac_failure.json" --settings "$data/ac_failure_settings.json" \
    --db site.db --powersim "$build/powersim" --format jsonl --plugin-log plugin.log \
    >run.jsonl 2>run.err; then
    cat run.err >&2
    exit 1
fi
"$build/devhost" report --db site.db --output report.html --title "Acceptance test, rectifier room" \
    --site "Station 7" --engineer "Li Wei" --notes notes.txt
# The picture ends with the first plot, the DC bus voltage: the page up to
# there, in a window taller than it, trimmed below.
sed 's|</style>|figure.plot-box ~ * { display: none !important; }</style>|' report.html >top.html
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
"$chromium" --headless --disable-gpu "${sandbox[@]}" --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --hide-scrollbars --force-device-scale-factor=1 \
    --user-data-dir="$scratch/profile" --window-size=1100,2400 \
    --screenshot="$scratch/shot.png" "file://$scratch/top.html" 2>chromium.err ||
    { cat chromium.err >&2; exit 1; }
python3 "$root/docs/trim_png.py" shot.png report.png
cp report.png "$root/docs/report.png"
echo "report-png.sh: wrote $root/docs/report.png" >&2
