# devhost's command lines (a run's and export's) and control arguments.
mirvak_fuzz(options SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/options_fuzz.cpp
            ${PROJECT_SOURCE_DIR}/devhost/cli_options.cpp
            ${PROJECT_SOURCE_DIR}/devhost/report_text.cpp
            UNDER_TEST mirvak_protocol LIBS mirvak_cli11
            CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/options)
