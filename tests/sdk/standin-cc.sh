#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Debian's cross compiler dressed as a vendor SDK's compiler. Called through a
# link named mipsel-linux-gnu-gcc or -g++ beside the sysroot-mipsel folder.
# Debian's compiler searches its own /usr/mipsel-linux-gnu before any
# --sysroot; a vendor's compiler knows only its sysroot. So the standard
# headers, start files and libraries come from the sysroot here, and only the
# compiler's own headers and support library from the compiler.
tool=${0##*/}
real=/usr/bin/$tool
sysroot=$(cd "$(dirname "$0")/../../sysroot-mipsel" && pwd)
set -- -isystem "$("$real" -print-file-name=include)" \
  -isystem "$sysroot/usr/include/mipsel-linux-gnu" -isystem "$sysroot/usr/include" \
  -B"$sysroot/usr/lib/mipsel-linux-gnu/" -L"$sysroot/usr/lib/gcc/mipsel-linux-gnu/12" \
  -L"$sysroot/lib/mipsel-linux-gnu" -L"$sysroot/usr/lib/mipsel-linux-gnu" "$@"
case "$tool" in
  *++) set -- -isystem "$sysroot/usr/include/c++/12" \
         -isystem "$sysroot/usr/include/mipsel-linux-gnu/c++/12" \
         -isystem "$sysroot/usr/include/c++/12/backward" "$@" ;;
esac
exec "$real" --sysroot="$sysroot" -nostdinc "$@"
