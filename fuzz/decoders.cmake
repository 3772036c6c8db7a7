# SPDX-License-Identifier: Apache-2.0
# The reply decoders, one target per family (AC, rectifier, DC) from one
# harness; each replays its saved corpus as an ordinary test.
foreach(family ac rc dc)
  mirvak_fuzz(decoders_${family} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/decoders_fuzz.cpp
              LIBS mirvak_record CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/decoders_${family})
  string(TOUPPER ${family} FAMILY)
  foreach(t decoders_${family}_replay decoders_${family}_fuzz)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE MIRVAK_DECODERS_${FAMILY})
    endif()
  endforeach()
endforeach()
