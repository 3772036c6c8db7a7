# SPDX-License-Identifier: Apache-2.0
# The host's frame layer with the real device: line bytes, reply delivery,
# time-outs, control requests, queries and cache loads interleaved.
mirvak_fuzz(frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_fuzz.cpp
            UNDER_TEST mirvak_hostcore mirvak_protocol
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/frame SHARE 400)
