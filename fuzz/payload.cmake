mirvak_add_fuzz(payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/payload_fuzz.cpp
                LIBS mirvak_hostcore CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/payload)
foreach(t payload_replay payload_fuzz)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endif()
endforeach()
