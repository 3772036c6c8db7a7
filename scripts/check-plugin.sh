#!/usr/bin/env bash
# check-plugin.sh [--sanitized] PLUGIN [HOST_BINARY [HOST_LIB_DIR[:DIR...]]]
# check-plugin.sh --help
#
# What a host needs to load a mirvak_419.so with dlopen(RTLD_NOW), read from
# the files alone (nothing is loaded or run):
#   - the plug-in's architecture and version stamp;
#   - its NEEDED libraries, flagging any outside the system run-time (the C++
#     library, the compiler's support library, the C and maths libraries and
#     the dynamic loader);
#   - its undefined symbols, grouped by where they must come from: the host
#     framework, jsoncpp, the C++ run-time, the C library;
#   - given the host binary, every undefined symbol that neither the host's
#     exported symbols nor the libraries the host and the plug-in pull in
#     (NEEDED, followed through; searched in HOST_LIB_DIR, the host's RUNPATH,
#     then the usual folders for the architecture) provide.
# Exit status 0 when nothing is flagged, 1 when something is, 2 on bad usage.
# --sanitized accepts the sanitizer run-times among the NEEDED libraries.
# Reads ELF files of any architecture: the target's binutils
# (mipsel-linux-gnu-readelf, ...) when installed, else the build machine's;
# READELF and CXXFILT override the choice.
set -euo pipefail

usage() {
    echo "usage: $0 [--sanitized] PLUGIN [HOST_BINARY [HOST_LIB_DIR[:DIR...]]]" >&2
    echo "       $0 --help" >&2
    exit 2
}
sanitized=no
while [ $# -gt 0 ]; do
    case "$1" in
        --help|-h) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;  # this file's comment
        --sanitized) sanitized=yes; shift ;;
        --) shift; break ;;
        --*) echo "check-plugin: unknown option: $(printf %q "$1")" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] && [ $# -le 3 ] || usage
plugin=$1; host=${2:-}; host_dirs=${3:-}
for f in "$plugin" ${host:+"$host"}; do
    [ -f "$f" ] || { echo "check-plugin: no such file: $f" >&2; exit 2; }
done

LC_ALL=C
export LC_ALL

# ELF identity "class data machine" of a file, from the build machine's
# readelf, which reads the headers of every architecture.
identity() {
    readelf -h "$1" 2>/dev/null | awk -F: '
        /^ *Class:/   { gsub(/ /, "", $2); c = $2 }
        /^ *Data:/    { d = ($2 ~ /little/) ? "LE" : "BE" }
        /^ *Machine:/ { sub(/^ +/, "", $2); m = $2 }
        END { if (c != "") print c, d, m }'
}
plugin_id=$(identity "$plugin")
[ -n "$plugin_id" ] || { echo "check-plugin: not an ELF file: $plugin" >&2; exit 2; }

case "$plugin_id" in
    "ELF32 LE MIPS"*) triplet=mipsel-linux-gnu ;;
    "ELF32 BE MIPS"*) triplet=mips-linux-gnu ;;
    "ELF64 LE Advanced Micro Devices X86-64") triplet=x86_64-linux-gnu ;;
    "ELF64 LE AArch64") triplet=aarch64-linux-gnu ;;
    "ELF32 LE ARM") triplet=arm-linux-gnueabihf ;;
    "ELF32 LE Intel 80386") triplet=i386-linux-gnu ;;
    *) triplet= ;;
esac
if [ -z "${READELF:-}" ]; then
    READELF=readelf
    if [ -n "$triplet" ] && command -v "$triplet-readelf" >/dev/null; then
        READELF=$triplet-readelf
    fi
fi
CXXFILT=${CXXFILT:-c++filt}

fail=0
flag() { echo "FLAGGED: $*"; fail=1; }

# "name" lines of the NEEDED entries.
needed_of() { "$READELF" -d -W "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# Dynamic symbols as "U|D|W name[@version]": undefined, defined, weak undefined.
symbols_of() {
    "$READELF" --dyn-syms -W "$1" | awk '
        $1 ~ /^[0-9]+:$/ && NF >= 8 {
            name = $8; if (name == "") next
            if ($7 == "UND") print (($5 == "WEAK") ? "W " : "U ") name
            else print "D " name
        }'
}

echo "plugin:        $plugin"
flags=$("$READELF" -h "$plugin" | sed -n 's/^ *Flags: *//p')
[ "$flags" = 0x0 ] && flags=
echo "architecture:  $plugin_id${flags:+ ($flags)}"
note=$("$READELF" -p .note.mirvak "$plugin" 2>/dev/null || true)
version=$(sed -n 's/.*mirvak_419 version \([^ ]*\).*/\1/p' <<<"$note")
version=${version%%$'\n'*}
if [ -n "$version" ]; then
    echo "version:       $version"
else
    flag "no version stamp (.note.mirvak)"
fi

runtime='^(libstdc\+\+\.so\.[0-9]+|libgcc_s\.so\.[0-9]+|libc\.so(\.[0-9]+)?|libm\.so(\.[0-9]+)?|ld-.*\.so.*|ld\.so\.[0-9]+)$'
[ $sanitized = yes ] && runtime="${runtime%)\$}|libasan\.so\.[0-9]+|libubsan\.so\.[0-9]+)\$"
plugin_needed=$(needed_of "$plugin")
echo "NEEDED:        $(echo $plugin_needed)"
for lib in $plugin_needed; do
    [[ $lib =~ $runtime ]] || flag "NEEDED library outside the system run-time: $lib"
done

# The plug-in's undefined symbols, classified. A symbol's version says which
# run-time library defines it; unversioned ones are told apart by name. A C
# library that versions its symbols (glibc) versions all of them, so there a
# plain unversioned C name has no known origin; a C library that does not
# (or a sanitizer run-time in front of it) makes such names the C library's.
symbols=$(symbols_of "$plugin")
undefined=$(echo "$symbols" | awk '$1 == "U" { print $2 }' | sort -u)
weak=$(echo "$symbols" | awk '$1 == "W" { print $2 }' | sort -u)
c_versioned=no
if [ $sanitized = no ] && grep -q '@GLIBC_' <<<"$undefined"; then c_versioned=yes; fi
string='std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >'
classified=$(
    paste -d ' ' <(echo "$undefined" | sed 's/@.*//' | "$CXXFILT" |
                   sed "s/$string/std::string/g" | tr ' ' '\001') \
                 <(echo "$undefined") |
    awk -v c_versioned=$c_versioned '
    NF == 2 {
        plain = $1; gsub("\001", " ", plain); sym = $2
        ver = ""; if (index(sym, "@")) { ver = sym; sub(/^[^@]*@+/, "", ver) }
        host = "^((non-virtual |virtual )?thunk to |(typeinfo|typeinfo name|vtable|VTT|construction vtable) for )?(VDeviceInterface|HLXVDevice|HLXSPDevice|PMBusProtocol|HLXController|Provider|HLXSPDeviceProvider|AlarmReport|rule_value|PMBusLineState|EnumParity)(::|$| |<)|^get_ttime\\("
        cxx = "^((typeinfo|typeinfo name|vtable|VTT) for )?(std::|__cxxabiv1::|__gnu_cxx::)|^operator (new|delete)|^__cxa_|^__gxx_|^_Unwind_|^__dynamic_cast"
        if (ver ~ /^(GLIBCXX|CXXABI|GCC)_/) group = "3 C++ run-time"
        else if (ver ~ /^GLIBC_/) group = "4 C library"
        else if (ver != "") group = "5 other library (version " ver ")"
        else if (plain ~ /^__(asan|ubsan|lsan|sanitizer)_/) group = "6 sanitizer run-time"
        else if (plain ~ host) group = "1 host framework"
        else if (plain ~ /^((typeinfo|typeinfo name|vtable) for )?Json::/) group = "2 jsoncpp"
        else if (plain ~ cxx) group = "3 C++ run-time"
        else if (c_versioned == "no" && plain == sym && sym ~ /^[A-Za-z_][A-Za-z0-9_]*$/)
            group = "4 C library"
        else group = "5 unknown origin"
        print group "\t" plain "\t" sym
    }' | sort -t $'\t' -k1,1 -k2,2)
echo "undefined symbols, by where they must come from:"
echo "$classified" | awk -F '\t' '
    NF { n[$1]++; lines[$1] = lines[$1] "    " $2 "\n" }
    END {
        for (g = 1; g <= 6; g++)
            for (k in n) if (substr(k, 1, 1) == g) {
                printf "  %s (%d)\n%s", substr(k, 3), n[k], lines[k]
            }
    }'
[ -n "$weak" ] && echo "  optional (weak, may stay unresolved): $(echo "$weak" | wc -l)"
while IFS=$'\t' read -r group plain sym; do
    case "$group" in 5*) flag "undefined symbol of no known origin: $plain";; esac
done < <(echo "$classified" | grep -v '^$' || true)

if [ -z "$host" ]; then
    [ $fail -eq 0 ] && echo "result: ok"
    exit $fail
fi

# Against a host: what the process will hold once the plug-in is loaded.
echo "host:          $host"
host_id=$(identity "$host")
if [ "$host_id" != "$plugin_id" ]; then
    flag "the host is $host_id, the plug-in $plugin_id"
    exit 1
fi
origin=$(cd "$(dirname "$host")" && pwd)
search=()
IFS=: read -r -a given <<<"$host_dirs"
search+=("${given[@]}")
runpath=$("$READELF" -d -W "$host" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
IFS=: read -r -a rp <<<"${runpath//\$ORIGIN/$origin}"
search+=("${rp[@]}")
if [ -n "$triplet" ]; then
    search+=("/lib/$triplet" "/usr/lib/$triplet" "/usr/$triplet/lib")
fi
search+=(/lib /usr/lib)

# Finds a library by name in the search folders, skipping files of another
# architecture (as the dynamic loader does).
find_lib() {
    local dir
    for dir in "${search[@]}"; do
        [ -n "$dir" ] && [ -f "$dir/$1" ] || continue
        [ "$(identity "$dir/$1")" = "$plugin_id" ] && { echo "$dir/$1"; return 0; }
    done
    return 1
}

defined() { symbols_of "$1" | awk '$1 == "D" { print $2 }'; }
provided=$(defined "$host")
queue=$( (needed_of "$host"; echo "$plugin_needed") | awk 'NF && !seen[$0]++')
declare -A visited=()
libs_found=()
while [ -n "$queue" ]; do
    lib=${queue%%$'\n'*}
    [ "$lib" = "$queue" ] && queue= || queue=${queue#*$'\n'}
    [ -z "${visited[$lib]:-}" ] || continue
    visited[$lib]=1
    if path=$(find_lib "$lib"); then
        libs_found+=("$path")
        provided+=$'\n'$(defined "$path")
        queue=$(printf '%s\n%s\n' "$queue" "$(needed_of "$path")" | awk 'NF')
    else
        echo "  (not found: $lib; searched ${search[*]})"
    fi
done
echo "host libraries: ${libs_found[*]:-none found}"

# A versioned reference needs that version of the name; an unversioned one
# takes any definition of it.
missing=$(
    awk -v FS='\t' 'NR == FNR {
            name = $0; ver = ""
            if (index(name, "@")) { ver = name; sub(/^[^@]*@+/, "", ver); sub(/@.*/, "", name) }
            any[name] = 1; if (ver != "") exact[name "@" ver] = 1
            next
        }
        NF {
            sym = $3; name = sym; ver = ""
            if (index(sym, "@")) { ver = sym; sub(/^[^@]*@+/, "", ver); sub(/@.*/, "", name) }
            ok = (ver == "") ? (name in any) : ((name "@" ver) in exact)
            if (!ok) print $2 (ver != "" ? " (" ver ")" : "")
        }' <(echo "$provided") <(echo "$classified"))
if [ -n "$missing" ]; then
    echo "not provided by the host or its libraries ($(echo "$missing" | wc -l)):"
    echo "$missing" | sed 's/^/    /'
    flag "dlopen(RTLD_NOW) of this plug-in in this host would fail"
else
    echo "every undefined symbol is provided by the host or its libraries"
fi
[ $fail -eq 0 ] && echo "result: ok"
exit $fail
