# SPDX-License-Identifier: Apache-2.0
# devhost's settings reader as a run uses it: parse, data ids, unknown keys,
# and every unit through Init.
mirvak_fuzz(settings SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_fuzz.cpp
            UNDER_TEST ${MIRVAK_FUZZ_DEVHOST} mirvak_hostcore mirvak_protocol
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/settings SHARE 200)
