mirvak_add_fuzz(payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/payload_fuzz.cpp
                LIBS mirvak_hostcore CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/payload)
