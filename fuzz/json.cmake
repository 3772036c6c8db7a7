# SPDX-License-Identifier: Apache-2.0
# The two JSON inputs: the settings, read by devhost's reader, through the
# device's whole InitSetting chain, and the body of a parameter-setting
# request.
mirvak_fuzz(json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_fuzz.cpp
            UNDER_TEST ${MIRVAK_FUZZ_DEVHOST} mirvak_hostcore mirvak_protocol
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/json SHARE 200)
