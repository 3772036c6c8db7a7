#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a mipsel binary under qemu-user. The cross toolchain's libraries come
# first, so a multiarch mipsel libc on the machine is never mixed in.
here=$(cd "$(dirname "$0")/.." && pwd)
deps="$here/.deps/mipsel/usr/lib/mipsel-linux-gnu"
exec qemu-mipsel -L /usr/mipsel-linux-gnu \
  -E "LD_LIBRARY_PATH=/usr/mipsel-linux-gnu/lib:$deps" "$@"
