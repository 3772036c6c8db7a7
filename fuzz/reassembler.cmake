mirvak_add_fuzz(reassembler SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reassembler_fuzz.cpp
                LIBS mirvak_protocol CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/reassembler)
