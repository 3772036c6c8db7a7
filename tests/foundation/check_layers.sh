#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_layers.sh SOURCE_DIR: the includes point one way.
#   - devhost/'s folders are layered in the order of the folder list of
#     devhost/CMakeLists.txt: a folder before run/ includes only the folders
#     listed before it; run/ and the folders after it (the commands) include
#     those, and no other command's folder; a folder missing from the list
#     has no layer and is refused; devhost/'s own headers beside main.cpp are
#     used by every folder and include none; devhost/ includes nothing of the
#     plug-in's code (device/) or of the simulator (powersim/);
#   - host/ (the contract) includes nothing of devhost/;
#   - record/ and protocol/ (pure) include nothing of devhost/, device/ or sys/;
#   - the plug-in (device/, plugin/) includes nothing of devhost/;
#   - sys/ and powersim/ include nothing of devhost/, device/ or plugin/.
# An include is judged by the file it names, in any spelling the compiler
# takes ("devhost/run/run.h", "../run/run.h", <devhost/run/run.h>).
# Every breach is printed as FILE:LINE: the include, and why it is refused.
# Exit status: 0 passed; 1 failed.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
src=${1:?usage: check_layers.sh SOURCE_DIR}
cd "$src"

fail=0
refused() {  # refused FILE:LINE TEXT WHY
    echo "$1: $2  <- $3"
    fail=1
}

# The layers, lowest first, as devhost/CMakeLists.txt adds the folders.
read -r -a folders <<<"$(sed -n 's/^[[:space:]]*foreach(folder \(.*\))[[:space:]]*$/\1/p' devhost/CMakeLists.txt)"
first_command=-1
for i in "${!folders[@]}"; do [ "${folders[$i]}" = run ] && first_command=$i; done
if [ "$first_command" -lt 0 ]; then
    echo "devhost/CMakeLists.txt: no folder list naming run/ (foreach(folder ...)); the layers are unknown"
    exit 1
fi
declare -A rank
for i in "${!folders[@]}"; do rank[${folders[$i]}]=$i; done
commands="${folders[*]:$first_command}"

for d in devhost/*/; do
    d=${d%/}
    [ -n "${rank[${d#devhost/}]:-}" ] ||
        refused "$d/" "a folder" "not in the folder list of devhost/CMakeLists.txt, so its layer is unknown"
done

# normal PATH: PATH with its "." and ".." steps taken.
normal() {
    local part out=()
    local IFS=/
    for part in $1; do
        case $part in
            "" | .) ;;
            ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
            *) out+=("$part") ;;
        esac
    done
    echo "${out[*]}"
}

# judge FILE TARGET: sets `why` to why FILE may not include TARGET (a path
# from the source root); empty when it may.
judge() {
    local file=$1 target=$2 from to
    why=
    case $file in
        devhost/*/*)
            from=${file#devhost/}; from=${from%%/*}
            case $target in
                devhost/*/*) to=${target#devhost/}; to=${to%%/*} ;;
                device/* | powersim/*) why="devhost/ loads the plug-in and starts the simulator, and includes neither"; return ;;
                *) return ;;
            esac
            [ "$from" != "$to" ] || return 0
            local rf=${rank[$from]:-} rt=${rank[$to]:-}
            [ -n "$rf" ] || return 0 # refused above as a folder
            if [ -z "$rt" ]; then
                why="$to/ is not in the folder list of devhost/CMakeLists.txt"
            elif [ "$rf" -lt "$first_command" ] && [ "$rt" -ge "$rf" ]; then
                if [ "$rf" -eq 0 ]; then
                    why="$from/ is devhost's lowest layer and uses none of its folders, not $to/"
                else
                    why="$from/ may use only the folders before it in devhost's layers (${folders[*]:0:$rf}), not $to/"
                fi
            elif [ "$rf" -ge "$first_command" ] && [ "$rt" -ge "$first_command" ]; then
                why="a command's folder ($commands) uses no other command's; $from/ includes $to/"
            fi
            ;;
        devhost/main.cpp) ;;
        devhost/*)
            case $target in devhost/*/*) why="devhost/'s own headers are used by every folder and include none" ;; esac
            ;;
        host/*) case $target in devhost/*) why="host/ holds the contract alone" ;; esac ;;
        record/* | protocol/*)
            case $target in devhost/* | device/* | sys/*) why="record/ and protocol/ stay pure" ;; esac
            ;;
        device/* | plugin/*)
            case $target in devhost/*) why="the plug-in never includes the development host" ;; esac
            ;;
        sys/* | powersim/*)
            case $target in devhost/* | device/* | plugin/*) why="sys/ and powersim/ know no host and no plug-in" ;; esac
            ;;
    esac
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]+)[">]'
while IFS= read -r hit; do
    file=${hit%%:*}; rest=${hit#*:}; line=${rest%%:*}; text=${rest#*:}
    [[ $text =~ $include_re ]] || continue
    name=${BASH_REMATCH[2]}
    # As the compiler looks: a quoted name beside the including file first,
    # then from the source root; a bracketed one from the root alone, and
    # only when it is there (<sys/stat.h> is the C library's).
    if [ "${BASH_REMATCH[1]}" = '"' ] && [ -e "${file%/*}/$name" ]; then
        target=${file%/*}/$name
    elif [ "${BASH_REMATCH[1]}" = '"' ] || [ -e "$name" ]; then
        target=$name
    else
        continue
    fi
    case /$target/ in */./* | */../* | *//*) target=$(normal "$target") ;; esac
    judge "$file" "$target"
    [ -z "$why" ] || refused "$file:$line" "${text#"${text%%[![:space:]]*}"}" "$why"
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' \
    "$include_re" devhost host record protocol device plugin sys powersim 2>/dev/null || true)

[ $fail -eq 0 ] && echo "layers hold"
exit $fail
