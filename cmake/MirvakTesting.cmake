# SPDX-License-Identifier: Apache-2.0
# mirvak_add_gtest(NAME SOURCES ... LIBS ...): a GoogleTest binary run as one
# CTest test (under the emulator when cross-compiling).
function(mirvak_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock mirvak_warnings
                        mirvak_include ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 300)
endfunction()

# mirvak_add_fuzz(NAME SOURCES ... LIBS ... CORPUS dir): the harness defines
# LLVMFuzzerTestOneInput. Every build replays the saved corpus as an ordinary
# test; with MIRVAK_FUZZ (clang) a libFuzzer binary also runs for a bounded
# time, writing what it finds into the build tree, never into the sources.
function(mirvak_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_replay PRIVATE mirvak_warnings mirvak_include ${F_LIBS})
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS "unit;replay" TIMEOUT 300)
  if(MIRVAK_FUZZ)
    add_executable(${name}_fuzz ${F_SOURCES})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                           -fno-sanitize-recover=all)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_fuzz PRIVATE mirvak_warnings mirvak_include ${F_LIBS})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name}_fuzz
             COMMAND ${name}_fuzz -max_total_time=${MIRVAK_FUZZ_SECONDS} -timeout=10
                     -print_final_stats=1 ${work} ${F_CORPUS})
    set_tests_properties(${name}_fuzz PROPERTIES LABELS "fuzz" TIMEOUT 600)
  endif()
endfunction()
