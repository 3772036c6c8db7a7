# SPDX-License-Identifier: Apache-2.0
# devhost's capture reader (the file of a --replay).
mirvak_fuzz(capture SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture_fuzz.cpp
            UNDER_TEST ${MIRVAK_FUZZ_DEVHOST} mirvak_protocol LIBS mirvak_hostcore
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/capture)
