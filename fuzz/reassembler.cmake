# SPDX-License-Identifier: Apache-2.0
# The frame reassembler on arbitrary bytes in arbitrary pieces.
mirvak_fuzz(reassembler SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reassembler_fuzz.cpp
            UNDER_TEST mirvak_protocol CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/reassembler)
