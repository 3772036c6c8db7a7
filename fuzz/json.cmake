# The two JSON inputs: the settings object through the device's whole
# InitSetting chain, and the body of a parameter-setting request.
mirvak_add_fuzz(json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_fuzz.cpp
                LIBS mirvak_hostcore CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/json)
