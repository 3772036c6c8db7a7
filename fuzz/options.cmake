# SPDX-License-Identifier: Apache-2.0
# devhost's command lines (a run's and export's) and control arguments.
mirvak_fuzz(options SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/options_fuzz.cpp
            UNDER_TEST devhost_run devhost_export mirvak_protocol LIBS mirvak_hostcore
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/options)
