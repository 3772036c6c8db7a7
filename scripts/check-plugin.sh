#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check-plugin.sh [--sanitized] [--host-headers DIR] [--host-debug FILE]
#                 [--rootfs DIR [--loader DEVHOST [--capture FILE]]]
#                 PLUGIN [HOST_BINARY [HOST_LIB_DIR[:DIR...]]]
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
#   - the symbol versions it needs (GLIBC_, GLIBCXX_, CXXABI_, GCC_) by
#     library, with the newest of each kind: what the target's libraries must
#     define;
#   - given the host binary, every undefined symbol that neither the host's
#     exported symbols nor the libraries the host and the plug-in pull in
#     (NEEDED, followed through; searched in HOST_LIB_DIR, the host's RUNPATH,
#     then the usual folders for the architecture) provide.
# The plug-in's layout record (plugin/host_layout.cpp): the size and alignment
# of each host class, the offset of each host member and the table slot of
# each host operation as the plug-in was compiled. With --host-headers DIR (a
# folder holding host/*.h, or the headers themselves: the host's own), the
# same record is compiled against DIR with $CXX (default: the plug-in's
# architecture's <triplet>-g++, else g++) and $CXXFLAGS (say, the sysroot and
# jsoncpp's and Boost's include folders, as the plug-in's build had them;
# default: -isystem /usr/include/jsoncpp) and
# every difference is flagged: class, member or operation, ours and theirs.
# The record is also compared with the host's own debug information, read by
# libabigail's abidw (Debian package abigail-tools): that of HOST_BINARY when
# it was built with -g, or of --host-debug FILE (such a build of the host, or
# its separate debug file). Sizes, member offsets and slots are compared;
# debug information gives no alignment.
# With --rootfs DIR, a root file system of the target (the vendor's, or one
# unpacked from Debian's packages as scripts/deps.sh test does):
#   - the symbol versions the plug-in needs (GLIBC_, GLIBCXX_, CXXABI_, GCC_),
#     the newest of each kind by library, are compared with the version
#     definitions of that library in DIR (found in DIR's lib/<triplet>,
#     usr/lib/<triplet>, lib, usr/lib); each version a library lacks is
#     flagged by name;
#   - with --loader DEVHOST (devhost built for the target), a load trial
#     under qemu-<arch> -L DIR (QEMU overrides): devhost loads the plug-in
#     with dlopen(RTLD_NOW), takes its provider from get_providers, creates a
#     device, calls Init with the demo settings, polls one round of a replayed
#     capture (--capture FILE; default tests/e2e/data/two_rounds.capture of
#     this repository) and destroys the device. The loader's own needs are
#     compared with DIR first.
# The last lines give the result: one "result:" line a kind of problem found,
# with what to do next ("result: layout differs (3 entries); the plug-in must
# be rebuilt against these headers"), or "result: ok: " and what held.
# --host-headers and the default capture of --loader need this project's
# sources beside the script (a checkout, not a release's folder).
# Exit status 0 when nothing is flagged, 1 when something is, 2 on bad usage.
# --sanitized accepts the sanitizer run-times among the NEEDED libraries.
# Reads ELF files of any architecture: the target's binutils
# (mipsel-linux-gnu-readelf, ...) when installed, else the build machine's;
# READELF and CXXFILT override the choice.
set -euo pipefail

usage() {
    echo "usage: $0 [--sanitized] [--host-headers DIR] [--host-debug FILE] [--rootfs DIR [--loader DEVHOST [--capture FILE]]] PLUGIN [HOST_BINARY [HOST_LIB_DIR[:DIR...]]]" >&2
    echo "       $0 --help" >&2
    exit 2
}
sanitized=no
default_capture=$(dirname "$0")/../tests/e2e/data/two_rounds.capture
rootfs=; loader=; host_headers=; host_debug=; capture=$default_capture
while [ $# -gt 0 ]; do
    case "$1" in
        --rootfs|--loader|--capture|--host-headers|--host-debug)
            [ $# -ge 2 ] || usage
            case "$1" in
                --rootfs) rootfs=$2;; --loader) loader=$2;; --capture) capture=$2;;
                --host-headers) host_headers=$2;;
                --host-debug) host_debug=$2;;
            esac
            shift 2 ;;
        --help|-h) sed -n '2,/^[^#]/{/SPDX-License-Identifier/d; /^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;  # this file's comment
        --sanitized) sanitized=yes; shift ;;
        --) shift; break ;;
        --*) echo "check-plugin: unknown option: $(printf %q "$1")" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] && [ $# -le 3 ] || usage
plugin=$1; host=${2:-}; host_dirs=${3:-}
[ -n "$rootfs" ] || [ -z "$loader" ] || { echo "check-plugin: --loader needs --rootfs" >&2; usage; }
if [ -n "$loader" ] && [ ! -f "$capture" ] && [ "$capture" = "$default_capture" ]; then
    echo "check-plugin: --loader needs --capture FILE here (no tests/e2e/data/two_rounds.capture beside this script)" >&2
    exit 2
fi
for f in "$plugin" ${host:+"$host"} ${host_debug:+"$host_debug"} ${loader:+"$loader" "$capture"}; do
    [ -f "$f" ] || { echo "check-plugin: no such file: $f" >&2; exit 2; }
done
for d in ${rootfs:+"$rootfs"} ${host_headers:+"$host_headers"}; do
    [ -d "$d" ] || { echo "check-plugin: no such folder: $d" >&2; exit 2; }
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
# flag KIND TEXT: a problem, counted by its kind for the result lines.
declare -A flagged=()
flag() { flagged[$1]=$((${flagged[$1]:-0} + 1)); shift; echo "FLAGGED: $*"; fail=1; }
# What was checked, for the result line when all holds.
checked=()
ran() { checked+=("$1"); }

# The result: one line a kind of problem with what to do next, or one line
# saying what held; then the exit status.
finish() {
    if [ $fail -eq 0 ]; then
        local held
        held=$(printf '%s; ' "${checked[@]}")
        echo "result: ok: ${held%; }"
        exit 0
    fi
    local kind n
    # "1 entry", "3 entries": plural N ONE MANY
    plural() { if [ "$1" -eq 1 ]; then echo "$1 $2"; else echo "$1 $3"; fi; }
    for kind in arch build needed origin host probe layout debug versions trial tools; do
        n=${flagged[$kind]:-0}
        [ "$n" -gt 0 ] || continue
        case $kind in
        arch) echo "result: wrong architecture; build the plug-in for the host's (cmake --preset mipsel for the controller)" ;;
        build) echo "result: not a plug-in of this project's build ($(plural "$n" section sections) missing); rebuild it with cmake and do not strip its .note.mirvak and .mirvak.layout sections" ;;
        needed) echo "result: $(plural "$n" "NEEDED library" "NEEDED libraries") beyond the system run-time; rebuild the plug-in without linking it (jsoncpp and the host framework come from the host process)" ;;
        origin) echo "result: $(plural "$n" "undefined symbol" "undefined symbols") of no known origin; rebuild the plug-in without what references them, or link that code into it" ;;
        host) echo "result: the host lacks symbols the plug-in needs (listed above); build the plug-in against this host's headers with its compiler and standard library" ;;
        probe) echo "result: the layout probe does not compile against $host_headers; point --host-headers at the folder holding host/*.h and set CXXFLAGS as the plug-in's build had them" ;;
        layout) echo "result: layout differs ($(plural "$n" entry entries)); the plug-in must be rebuilt against these headers" ;;
        debug) echo "result: layout differs from the host's debug information ($(plural "$n" entry entries)); the plug-in must be rebuilt against the headers the host was built with" ;;
        versions) echo "result: $rootfs lacks $(plural "$n" "symbol version or library" "symbol versions or libraries") the plug-in or loader needs; build with the target's sysroot (scripts/deps.sh) or a toolchain no newer than its C and C++ libraries" ;;
        trial) echo "result: the load trial failed; see the loader's lines above, then rerun it with devhost --trace under the emulator" ;;
        tools) echo "result: $(plural "$n" "check" "checks") could not be made (above); install what they name or drop the option that asks for them" ;;
        esac
    done
    exit 1
}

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
    flag build "no version stamp (.note.mirvak)"
fi

# The layout record of an ELF file, one "kind name value" line an entry
# (kinds: size, align, offset, slot), from the section's hex dump: 88-byte
# entries in the file's byte order (plugin/host_layout.cpp), zero padding
# between them skipped.
layout_of() {
    local endian=LE
    [[ $(identity "$1") == *" BE "* ]] && endian=BE
    "$READELF" -x .mirvak.layout "$1" 2>/dev/null | awk -v endian=$endian '
        function hexval(h,   i, v) { v = 0; for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1; return v }
        function byte(i) { return b[i] }
        function u32(o) { return endian == "LE" ? ((b[o+3] * 256 + b[o+2]) * 256 + b[o+1]) * 256 + b[o] \
                                                : ((b[o] * 256 + b[o+1]) * 256 + b[o+2]) * 256 + b[o+3] }
        /^  0x/ { hex = substr($0, 14, 35); gsub(/ /, "", hex)
                  for (i = 1; i < length(hex); i += 2) b[n++] = hexval(substr(hex, i, 2)) }
        END {
            split("size align offset slot", kinds, " ")
            for (o = 0; o + 88 <= n; ) {
                if (b[o] == 0) { o += 8; continue }
                name = ""
                for (i = o; i < o + 64 && b[i] != 0; i++) name = name sprintf("%c", b[i])
                kind = u32(o + 64); size = u32(o + 68)
                if (kind == 4) {
                    # A member-function pointer: the words (ptr, adj); the
                    # table offset is ptr - 1, or ptr where the virtual bit
                    # is in adj (MIPS, ARM).
                    word = size / 2; lo = (endian == "LE" || word == 4) ? 0 : 4
                    ptr = u32(o + 72 + lo); adj = u32(o + 72 + word + lo)
                    value = ((adj % 2 == 1) ? ptr : ptr - 1) / (word)
                } else {
                    value = (endian == "LE") ? u32(o + 72) : u32(o + 76)
                }
                if (kind >= 1 && kind <= 4) print kinds[kind], name, value
                o += 88
            }
        }'
}

runtime='^(libstdc\+\+\.so\.[0-9]+|libgcc_s\.so\.[0-9]+|libc\.so(\.[0-9]+)?|libm\.so(\.[0-9]+)?|ld-.*\.so.*|ld\.so\.[0-9]+)$'
[ $sanitized = yes ] && runtime="${runtime%)\$}|libasan\.so\.[0-9]+|libubsan\.so\.[0-9]+)\$"
layout=$(layout_of "$plugin")
if [ -n "$layout" ]; then
    echo "host layout it was built against ($(echo "$layout" | wc -l) entries; slot: index in the table):"
    sort -k1,1 -k3,3n -k2,2 <<<"$layout" | awk '{ printf "    %-6s %-52s %s\n", $1, $2, $3 }'
else
    flag build "no layout record (.mirvak.layout)"
fi
plugin_needed=$(needed_of "$plugin")
echo "NEEDED:        $(echo $plugin_needed)"
for lib in $plugin_needed; do
    [[ $lib =~ $runtime ]] || flag needed "NEEDED library outside the system run-time: $lib"
done
[ -n "$version" ] && [ -n "$layout" ] && ran "version stamp and layout record present"
[ -z "${flagged[needed]:-}" ] && ran "NEEDED libraries within the system run-time"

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
    case "$group" in 5*) flag origin "undefined symbol of no known origin: $plain";; esac
done < <(echo "$classified" | grep -v '^$' || true)
[ -z "${flagged[origin]:-}" ] && ran "every undefined symbol of a known origin"

# The target's root file system: the versions of its libraries, and a load
# trial under the emulator.

# A path inside the root file system, its links followed as the target would
# (an absolute link names a path inside DIR).
in_rootfs() {
    local path=$rootfs/$1 target n=0
    while [ -L "$path" ] && [ $n -lt 40 ]; do
        target=$(readlink "$path")
        case "$target" in
            /*) path=$rootfs$target ;;
            *) path=$(dirname "$path")/$target ;;
        esac
        n=$((n + 1))
    done
    [ -f "$path" ] && echo "$path"
}
# The library NAME in the root file system, by the loader's folders.
rootfs_lib() {
    local dir path
    for dir in ${triplet:+lib/$triplet usr/lib/$triplet} lib usr/lib; do
        if path=$(in_rootfs "$dir/$1"); then echo "$path"; return 0; fi
    done
    return 1
}
# "file version" lines of the versions an ELF file needs; "version" lines of
# those a library defines.
versions_needed() {
    "$READELF" -V -W "$1" | awk '
        /^Version needs section/ { on = 1; next }
        /^Version (definition|symbols) section/ { on = 0 }
        on && / File: / { for (i = 1; i <= NF; i++) if ($i == "File:") file = $(i + 1) }
        on && / Name: / && !/ File: / { for (i = 1; i <= NF; i++) if ($i == "Name:") print file, $(i + 1) }'
}
versions_defined() {
    "$READELF" -V -W "$1" | awk '
        /^Version definition section/ { on = 1; next }
        /^Version (needs|symbols) section/ { on = 0 }
        on && / Rev: / && !/ BASE / { for (i = 1; i <= NF; i++) if ($i == "Name:") print $(i + 1) }'
}
# The symbol versions the plug-in needs, by library, with the newest of each
# kind: what the target's C and C++ libraries must define at least.
echo "symbol versions needed, by library:"
versions_needed "$plugin" | sort -u | sort -k1,1 -k2,2V | awk '
    {
        k = $2; sub(/_[^_]*$/, "", k); all[$1] = all[$1] " " $2
        if (!(($1 " " k) in newest)) kinds[$1] = kinds[$1] " " k
        newest[$1 " " k] = $2
    }
    END {
        for (l in all) {
            n = split(kinds[l], ks, " "); line = ""
            for (i = 1; i <= n; i++) line = line " " newest[l " " ks[i]]
            print "    " l ":" all[l] " (newest:" line ")"
        }
    }' | sort
[ -n "$(versions_needed "$plugin")" ] || echo "    none"

# Compares what FILE needs with the root file system's libraries; WHO names
# FILE in the report. Flags each version a library lacks; returns 1 then.
compare_versions() {
    local file=$1 who=$2 ok=0 lib lib_path defined newest kind missing
    local needs
    needs=$(versions_needed "$file" | sort -u)
    [ -n "$needs" ] || { echo "  $who needs no symbol versions"; return 0; }
    for lib in $(awk '{ print $1 }' <<<"$needs" | sort -u); do
        # The newest of each kind (GLIBC_2.32 of GLIBC_2.0, 2.2, 2.32).
        newest=$(awk -v l="$lib" '$1 == l { v = $2; k = v; sub(/_[^_]*$/, "", k); print k "\t" v }' <<<"$needs" |
                 sort -t $'\t' -k1,1 -k2,2V | awk -F '\t' '{ last[$1] = $2 } END { for (k in last) print last[k] }' |
                 sort | tr '\n' ' ')
        if ! lib_path=$(rootfs_lib "$lib"); then
            flag versions "$who needs $lib, which $rootfs lacks"
            ok=1; continue
        fi
        defined=$(versions_defined "$lib_path")
        missing=
        for v in $(awk -v l="$lib" '$1 == l { print $2 }' <<<"$needs"); do
            grep -qxF "$v" <<<"$defined" || missing+=" $v"
        done
        if [ -z "$missing" ]; then
            local have="" k
            for k in $(sed 's/_[^_ ]* */ /g' <<<"$newest"); do
                have+=" $(grep -E "^${k}_[0-9]" <<<"$defined" | sort -V | tail -1)"
            done
            echo "  $who needs $lib ${newest% }: $rootfs${lib_path#"$rootfs"} has them (newest:$have)"
        else
            for v in $missing; do
                kind=${v%_*}
                newest=$(grep -E "^${kind}_[0-9]" <<<"$defined" | sort -V | tail -1)
                flag versions "$who needs $v of $lib, which $rootfs lacks (its newest $kind: ${newest:-none})"
            done
            ok=1
        fi
    done
    return $ok
}

# The layout record compiled against the host's own headers, compared with
# the plug-in's.
layout_checks() {
    [ -n "$host_headers" ] || return 0
    local here tmp dir cxx status=0 theirs diffs
    here=$(cd "$(dirname "$0")/.." && pwd)
    # The probe is compiled from this project's sources: there in a checkout,
    # not in a release's folder.
    if [ ! -f "$here/plugin/host_layout.cpp" ]; then
        flag tools "--host-headers needs this project's sources (plugin/host_layout.cpp): run the check-plugin.sh of a checkout of the plug-in's version"
        return 0
    fi
    dir=$(cd "$host_headers" && pwd)
    tmp=$(mktemp -d)
    # An include root as the plug-in's build makes it: device/, record/,
    # plugin/ of this repository and host/ from DIR only.
    mkdir "$tmp/root"
    for d in device record plugin; do ln -s "$here/$d" "$tmp/root/$d"; done
    if [ -f "$dir/host/Provider.h" ]; then ln -s "$dir/host" "$tmp/root/host"; else ln -s "$dir" "$tmp/root/host"; fi
    cxx=${CXX:-}
    if [ -z "$cxx" ]; then
        cxx=g++
        if [ -n "$triplet" ] && command -v "$triplet-g++" >/dev/null; then cxx=$triplet-g++; fi
    fi
    local flags=${CXXFLAGS-"-isystem /usr/include/jsoncpp"}
    echo "host headers:  $host_headers (probe: $cxx${flags:+ $flags})"
    # shellcheck disable=SC2086  # the compiler and its flags are words
    $cxx -std=c++17 -fPIC $flags -I "$tmp/root" -c "$here/plugin/host_layout.cpp" \
        -o "$tmp/probe.o" 2>"$tmp/errors" || status=$?
    if [ $status -ne 0 ]; then
        grep -m 10 -e 'error' "$tmp/errors" | sed "s|$tmp/root/||g; s/^/    /"
        flag probe "the layout probe does not compile against $host_headers"
        rm -rf "$tmp"; return 0
    fi
    theirs=$(layout_of "$tmp/probe.o")
    rm -rf "$tmp"
    diffs=$(layout_diffs <(echo "$layout") <(echo "$theirs"))
    if [ -z "$diffs" ]; then
        echo "  the layout matches the plug-in's ($(echo "$theirs" | wc -l) entries)"
        ran "layout matches the headers in $host_headers"
    else
        while IFS= read -r d; do flag layout "layout differs: $d"; done <<<"$diffs"
    fi
}

# The differences between two layout records (files of "kind name value"
# lines), one "name: kind ours X, theirs Y" line each. With only-ours, what
# the second record has beyond the first is not a difference (a binary's
# debug information describes every operation and member, the record only
# those the plug-in uses) and alignment, which debug information does not
# give, is left out.
layout_diffs() {
    awk -v only_ours="${3:-}" '
        NR == FNR { if (!(only_ours && $1 == "align")) ours[$1 " " $2] = $3; next }
        { theirs[$1 " " $2] = $3 }
        END {
            for (k in ours) {
                split(k, p, " ")
                if (!(k in theirs)) print p[2] ": " p[1] " ours " ours[k] ", theirs none"
                else if (ours[k] != theirs[k]) print p[2] ": " p[1] " ours " ours[k] ", theirs " theirs[k]
            }
            if (!only_ours)
                for (k in theirs) if (!(k in ours)) { split(k, p, " "); print p[2] ": " p[1] " ours none, theirs " theirs[k] }
        }' "$1" "$2" | sort
}

# The layout of the host classes as a binary's DWARF debug information
# describes them, in the record's form: libabigail's abidw reads the DWARF
# and writes each class's size, its members' offsets (bits) and its virtual
# operations' table slots; sizes and offsets are made bytes, and a member's
# offset is taken from the start of PMBusProtocol (the class the plug-in's
# device derives from; its bases sit at the offsets the base-class lines
# give), as the record has it. Overloads the record tells apart by their
# parameter are named alike here.
debuginfo_layout_of() {
    abidw --no-show-locs --no-corpus-path --load-all-types "$1" |
    awk -v want="VDeviceInterface HLXVDevice HLXSPDevice PMBusProtocol Provider HLXSPDeviceProvider" '
        function attr(a,   m) { return match($0, " " a "=\x27[^\x27]*\x27") ? substr($0, RSTART + length(a) + 3, RLENGTH - length(a) - 4) : "" }
        BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) wanted[w[i]] = 1 }
        /<class-decl / {
            cls = attr("name")
            if ($0 !~ /\/>$/) { stack[++depth] = cls }
            id = attr("id"); if (id != "") name_of[id] = cls
            if ((cls in wanted) && attr("size-in-bits") != "" && !(cls in size)) { size[cls] = attr("size-in-bits") / 8; open[depth] = 1 }
            else open[depth] = 0
            next
        }
        /<\/class-decl>/ { open[depth] = 0; depth--; next }
        depth == 0 || !open[depth] { next }
        /<base-class / { base[stack[depth]] = attr("type-id"); base_off[stack[depth]] = attr("layout-offset-in-bits") / 8; next }
        /<data-member / { member_off = attr("layout-offset-in-bits") / 8; in_member = 1; next }
        /<var-decl / && in_member { off[stack[depth] "::" attr("name")] = member_off; in_member = 0; next }
        /<member-function / { vslot = attr("vtable-offset"); next }
        /<function-decl / && vslot != "" {
            op = attr("name"); mangled = attr("mangled-name")
            if (op !~ /^~/ && vslot >= 0) {
                tag = ""
                if (op == "LoadFromCache") tag = (mangled ~ /basic_string/) ? "(string)" : (mangled ~ /PKh/) ? "(bytes)" : ""
                slot[stack[depth] "::" op tag] = vslot
            }
            vslot = ""; next
        }
        END {
            for (c in size) print "size", c, size[c]
            # Where each class sits in PMBusProtocol: down its chain of bases.
            at["PMBusProtocol"] = 0
            for (c = "PMBusProtocol"; (c in base) && (base[c] in name_of); c = b) {
                b = name_of[base[c]]; at[b] = at[c] + base_off[c]
            }
            for (k in off) { c = k; sub(/::.*/, "", c); if (c in at) print "offset", k, at[c] + off[k] }
            for (k in slot) print "slot", k, slot[k]
        }'
}

# The layout record compared with the host's own debug information: that of
# --host-debug FILE (the host binary built with -g, or its separate debug
# file), else that of the host binary where it has some.
debuginfo_checks() {
    local from=${host_debug:-$host} theirs diffs
    [ -n "$from" ] || return 0
    if ! "$READELF" -S "$from" 2>/dev/null | grep '\.debug_info' >/dev/null; then  # all read: -q would end readelf early (pipefail)
        if [ -n "$host_debug" ]; then flag tools "no debug information in $host_debug"
        else echo "host debug information: none in $(basename "$host") (layout not compared with the host binary; --host-debug FILE names a build with -g or its debug file)"; fi
        return 0
    fi
    if ! command -v abidw >/dev/null; then
        local why="abidw (Debian package abigail-tools) is not installed"
        if [ -n "$host_debug" ]; then flag tools "--host-debug: $why"
        else echo "host debug information: present, but $why: layout not compared with it"; fi
        return 0
    fi
    theirs=$(debuginfo_layout_of "$from") || { flag tools "abidw could not read $from"; return 0; }
    if [ -z "$theirs" ]; then
        flag tools "the debug information of $(basename "$from") describes none of the host classes"
        return 0
    fi
    diffs=$(layout_diffs <(echo "$layout") <(echo "$theirs") only-ours)
    if [ -z "$diffs" ]; then
        echo "host debug information: $(basename "$from") (abidw $(abidw --version | awk '{ print $NF }'))"
        echo "  the layout matches the plug-in's ($(echo "$layout" | grep -vc '^align') entries; debug information gives no alignment)"
        ran "layout matches the host's debug information"
    else
        echo "host debug information: $(basename "$from")"
        while IFS= read -r d; do flag debug "layout differs from the host's debug information: $d"; done <<<"$diffs"
    fi
}

rootfs_checks() {
    [ -n "$rootfs" ] || return 0
    echo "root file system: $rootfs"
    compare_versions "$plugin" "the plug-in" && ran "symbol versions present in $rootfs"
    [ -n "$loader" ] || { echo "  (no load trial: --loader names the target's devhost)"; return 0; }
    if [ "$(identity "$loader")" != "$plugin_id" ]; then
        flag trial "the loader is $(identity "$loader"), the plug-in $plugin_id"
        return 0
    fi
    compare_versions "$loader" "the loader" || {
        flag trial "no load trial: the loader cannot run on $rootfs"
        return 0
    }
    local qemu=${QEMU:-}
    if [ -z "$qemu" ]; then
        case "$triplet" in
            mipsel-*) qemu=qemu-mipsel ;; mips-*) qemu=qemu-mips ;; aarch64-*) qemu=qemu-aarch64 ;;
            arm-*) qemu=qemu-arm ;; i386-*) qemu=qemu-i386 ;; x86_64-*) qemu=qemu-x86_64 ;;
            *) flag tools "no emulator known for $plugin_id (QEMU names one)"; return 0 ;;
        esac
    fi
    command -v "$qemu" >/dev/null || { flag tools "no emulator: $qemu is not installed"; return 0; }
    # devhost's built-in demo settings, one round of the capture; the time
    # limit only ends a trial that hangs.
    local out err status=0
    out=$(mktemp); err=$(mktemp)
    timeout 600 "$qemu" -L "$rootfs" "$loader" --plugin "$plugin" --replay "$capture" \
        --rounds 1 --format jsonl >"$out" 2>"$err" </dev/null || status=$?
    local rounds
    rounds=$(grep -c '"event":"publish"' "$out" || true)
    if [ $status -eq 0 ] && [ "$rounds" -eq 1 ]; then
        echo "  load trial: ok (dlopen RTLD_NOW, get_providers, create, Init with the demo settings, one round of $(basename "$capture"), destroy)"
        ran "load trial under $qemu passed"
    else
        sed 's/^/    /' "$err" | tail -20
        flag trial "load trial under $qemu -L $rootfs: status $status, $rounds rounds published"
    fi
    rm -f "$out" "$err"
}

if [ -z "$host" ]; then
    layout_checks
    debuginfo_checks
    rootfs_checks
    finish
fi

# Against a host: what the process will hold once the plug-in is loaded.
echo "host:          $host"
host_id=$(identity "$host")
if [ "$host_id" != "$plugin_id" ]; then
    flag arch "the host is $host_id, the plug-in $plugin_id"
    finish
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
    flag host "dlopen(RTLD_NOW) of this plug-in in this host would fail"
else
    echo "every undefined symbol is provided by the host or its libraries"
    ran "every undefined symbol provided by $(basename "$host") and its libraries"
fi
layout_checks
debuginfo_checks
rootfs_checks
finish
