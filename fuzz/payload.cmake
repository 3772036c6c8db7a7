# SPDX-License-Identifier: Apache-2.0
# Whole poll rounds from arbitrary replies straight into process_payload.
mirvak_fuzz(payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/payload_fuzz.cpp
            UNDER_TEST mirvak_hostcore mirvak_protocol
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/payload SHARE 300)
