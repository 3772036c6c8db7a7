# SPDX-License-Identifier: Apache-2.0
# Cross build for the controller: 32-bit MIPS, little-endian, with Debian's
# cross g++. jsoncpp comes from the target's packages, unpacked into
# .deps/mipsel by scripts/deps.sh; Boost headers are architecture-independent
# and are reached through a link in that folder, so nothing is taken from the
# build machine's /usr/include by accident.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

get_filename_component(MIRVAK_MIPSEL_DEPS "${CMAKE_CURRENT_LIST_DIR}/../.deps/mipsel" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu ${MIRVAK_MIPSEL_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(JSONCPP_INCLUDE_DIR ${MIRVAK_MIPSEL_DEPS}/usr/include/jsoncpp CACHE PATH "")
set(JSONCPP_LIBRARY ${MIRVAK_MIPSEL_DEPS}/usr/lib/mipsel-linux-gnu/libjsoncpp.so CACHE FILEPATH "")
set(BOOST_INCLUDE_DIR ${MIRVAK_MIPSEL_DEPS}/include CACHE PATH "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-mipsel.sh)
