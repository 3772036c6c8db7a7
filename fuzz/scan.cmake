# SPDX-License-Identifier: Apache-2.0
# devhost scan: what the line brings to a command waiting for its reply, and
# the addresses and speeds of its command line.
mirvak_fuzz(scan SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scan_fuzz.cpp UNDER_TEST devhost_scan
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/scan)
