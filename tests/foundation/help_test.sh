#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# help_test.sh SOURCE_DIR DEVHOST POWERSIM PTYBUS [MAN_DIR]: every command's
# --help has the one layout (a usage line, options, exit statuses, see also)
# and exits 0, and names the option the case gives; a misspelt option exits 2
# with the nearest one suggested; the man pages in MAN_DIR (none in a cross
# build) render without warnings and have their sections; the bash
# completions offer the subcommands, options and files; every script has
# --help. MIRVAK_NO_DATABASE=1: devhost is built without SQLite.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
src=$1; devhost=$2; powersim=$3; ptybus=$4; man_dir=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # check WHAT CONDITION
    if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}

# command words | an option its help names | a misspelling | the suggestion
cases=(
    "$devhost|--rounds|--rouds|--rounds"
    "$devhost|--baud|--baudrate=19200|--baud"
    "$devhost|--db-retention-days|--db-retention|--db-retention-days"
    "$devhost export|--since|--sinse|--since"
    "$devhost monitor|--timeout-ms|--timeout|--timeout-ms"
    "$devhost ports|--root|--rot|--root"
    "$devhost report|--output|--ouptut|--output"
    "$devhost scan|--listen-ms|--listen|--listen-ms"
    "$powersim|--scenario|--scenaro|--scenario"
    "$ptybus|--ends|--end|--ends"
)
for c in "${cases[@]}"; do
    IFS='|' read -r words option bad near <<<"$c"
    name=${words##*/}
    read -ra cmd <<<"$words"
    status=0
    "${cmd[@]}" --help >"$work/help" 2>"$work/err" || status=$?
    check "$name --help exits 0" '[ $status -eq 0 ] && [ ! -s "$work/err" ]'
    check "$name --help has a usage line, options, exit statuses and see also" \
        'head -1 "$work/help" | grep -q "^Usage: " && grep -q "^  -h, --help" "$work/help" &&
         grep -A1 "^Exit status:$" "$work/help" | grep -q "^  0 " && grep -qx "See also:" "$work/help"'
    check "$name --help names $option" 'grep -q -- "^  $option" "$work/help"'
    status=0
    "${cmd[@]}" "$bad" >/dev/null 2>"$work/err" || status=$?
    if [[ -n ${MIRVAK_NO_DATABASE:-} && $words == *" report" ]]; then
        # A build without SQLite has no report to take options.
        check "$name $bad exits 2: no database support" \
            '[ $status -eq 2 ] && grep -q "without database support" "$work/err"'
        continue
    fi
    check "$name $bad exits 2 and suggests $near" \
        '[ $status -eq 2 ] && grep -qF -- "unknown option $bad (did you mean $near?)" "$work/err"'
done
"$devhost" --help >"$work/help"
check "devhost --help lists the subcommands" \
    '(for s in export monitor ports report scan; do grep -q "^  $s  " "$work/help" || exit 1; done)'
status=0
"$devhost" exprot >/dev/null 2>"$work/err" || status=$?
check "a misspelt command exits 2 and suggests the command" \
    '[ $status -eq 2 ] && grep -qF "unknown command exprot (did you mean export?)" "$work/err"'
check "devhost help COMMAND is COMMAND --help" \
    'cmp -s <("$devhost" help scan) <("$devhost" scan --help) && cmp -s <("$devhost" help) "$work/help"'

# The scripts: --help says what they do and how they end, and does nothing else.
for script in "$src"/scripts/*.sh "$src"/bench/*.sh "$src"/tests/foundation/*.sh "$src"/tests/sdk/*_*.sh; do
    status=0
    "$script" --help >"$work/help" 2>&1 || status=$?
    check "${script#"$src"/} --help" '[ $status -eq 0 ] && grep -q "Exit status" "$work/help"'
done

# The man pages.
if [ -n "$man_dir" ]; then
    for page in devhost devhost-export devhost-monitor devhost-ports devhost-report devhost-scan powersim ptybus; do
        file=$man_dir/$page.1.gz
        check "$page.1.gz is made" '[ -s "$file" ]' || continue
        if command -v groff >/dev/null; then
            zcat "$file" | groff -man -Tutf8 -ww -P-cbou >"$work/page" 2>"$work/warnings" || true
            check "$page(1) renders without warnings" '[ -s "$work/page" ] && [ ! -s "$work/warnings" ]'
            check "$page(1) has its sections" \
                '(for s in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
                     grep -q "^$s" "$work/page" || exit 1; done)'
        fi
    done
fi

# The completions, as bash calls them: COMP_WORDS and COMP_CWORD set, the
# answers in COMPREPLY. The port case looks in a scratch folder only.
touch "$work/ttyfake" "$work/ttyother"
complete_words() {  # complete_words SCRIPT FUNCTION WORD...: the answers, one a line
    local script=$1 function=$2
    shift 2
    bash -c 'source "$1"; shift; f=$1; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
             "$f" 2>/dev/null; printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$function" "$@"
}
completion=$src/packaging/bash-completion
check "devhost completes its subcommands" \
    '[ "$(complete_words "$completion/devhost" _devhost "$devhost" "" | tr "\n" " ")" = \
       "export monitor ports report scan " ]'
check "devhost completes a subcommand's option" \
    '[ "$(complete_words "$completion/devhost" _devhost "$devhost" export --si)" = --since ]'
check "devhost completes its own options" \
    'complete_words "$completion/devhost" _devhost "$devhost" --bau | grep -qx -- --baud'
check "devhost completes --port with files" \
    '[ "$(complete_words "$completion/devhost" _devhost "$devhost" --port "$work/ttyf")" = "$work/ttyfake" ]'
# words before the one completed | the values offered
value_cases=(
    "export --format|jsonl csv"
    "monitor --format|table jsonl"
    "scan --format|table jsonl"
    "--format|table jsonl"
    "--view|redraw scroll"
    "export --names|readable struct"
    "export --columns|all"
    "export --only|history alarms"
)
for c in "${value_cases[@]}"; do
    IFS='|' read -r words values <<<"$c"
    read -ra before <<<"$words"
    check "devhost completes the values of $words" \
        '[ "$(complete_words "$completion/devhost" _devhost "$devhost" "${before[@]}" "" | tr "\n" " ")" = "$values " ]'
done
check "devhost offers no values for an option that takes a number" \
    '[ -z "$(complete_words "$completion/devhost" _devhost "$devhost" --rounds "")" ]'
check "devhost completes --replay-speed and its values" \
    'complete_words "$completion/devhost" _devhost "$devhost" --replay-sp | grep -qx -- --replay-speed &&
     [ "$(complete_words "$completion/devhost" _devhost "$devhost" --replay-speed m)" = max ]'
check "powersim completes its options" \
    '[ "$(complete_words "$completion/powersim" _powersim "$powersim" --scen)" = --scenario ]'
check "ptybus completes its options" \
    '[ "$(complete_words "$completion/powersim" _powersim "$ptybus" --ec)" = --echo ]'
exit $fail
