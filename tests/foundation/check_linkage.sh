#!/usr/bin/env bash
# check_linkage.sh PLUGIN [BINUTILS_PREFIX] [SANITIZE]
set -euo pipefail
so=$1; prefix=${2:-}; sanitize=${3:-OFF}
fail=0
allowed='^(libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libc\.so\.6|ld-linux.*|ld\.so\.1)$'
case "$sanitize" in ON|on|1|TRUE|true) allowed='^(libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libc\.so\.6|ld-linux.*|ld\.so\.1|libasan\.so\..*|libubsan\.so\..*)$';; esac
while read -r lib; do
  if ! [[ $lib =~ $allowed ]]; then echo "unexpected NEEDED: $lib"; fail=1; fi
done < <("${prefix}readelf" -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

# Undefined dynamic symbols: versioned ones come from the run-time libraries;
# the rest must be the host framework's or jsoncpp's. A sanitizer build binds
# the C library's symbols to the sanitizer run-time, unversioned, so the
# symbol check is left to the plain builds.
sanitized=no
case "$sanitize" in ON|on|1|TRUE|true) sanitized=yes;; esac
host='^(VDeviceInterface|HLXVDevice|HLXSPDevice|PMBusProtocol|HLXController|Provider|HLXSPDeviceProvider|get_ttime|rule_value|Json::|typeinfo for (VDeviceInterface|HLXVDevice|HLXSPDevice|PMBusProtocol)|vtable for (VDeviceInterface|HLXVDevice|HLXSPDevice|PMBusProtocol))'
while [ $sanitized = no ] && read -r sym; do
  case "$sym" in *@*) continue;; esac
  name=$(echo "$sym" | "${prefix}c++filt")
  case "$name" in __gmon_start__|_ITM_*|__cxa_finalize|_Jv_RegisterClasses|__sanitizer*|__asan*|__ubsan*) continue;; esac
  if ! [[ $name =~ $host ]]; then echo "unexpected undefined symbol: $name"; fail=1; fi
done < <("${prefix}nm" -D --undefined-only "$so" | awk '{print $NF}')
[ $fail -eq 0 ] && echo "linkage ok: $(basename "$so")"
exit $fail
