# SPDX-License-Identifier: Apache-2.0
# A cache image through LoadFromCache, then devhost's views of the record.
mirvak_fuzz(cache SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cache_fuzz.cpp
            UNDER_TEST ${MIRVAK_FUZZ_DEVHOST} mirvak_hostcore mirvak_protocol
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cache SHARE 150)
