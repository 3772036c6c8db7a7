# SPDX-License-Identifier: Apache-2.0
# The simulated power system: its scenario parser (with the unit the
# scenario builds answering the plug-in's commands), and its command handler.
if(TARGET mirvak_powersim)
  foreach(part scenario simcommand)
    mirvak_fuzz(${part} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${part}_fuzz.cpp
                UNDER_TEST mirvak_powersim mirvak_protocol LIBS mirvak_record
                CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${part} SHARE 300)
    foreach(t ${part}_replay ${part}_fuzz)
      if(TARGET ${t})
        target_compile_definitions(${t} PRIVATE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
      endif()
    endforeach()
  endforeach()
endif()
