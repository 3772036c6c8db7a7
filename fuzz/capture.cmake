# devhost's capture reader (the file of a --replay).
mirvak_fuzz(capture SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture_fuzz.cpp ${MIRVAK_FUZZ_CLI}
            UNDER_TEST mirvak_protocol LIBS mirvak_json
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/capture)
