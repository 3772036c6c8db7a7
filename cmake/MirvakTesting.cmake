# SPDX-License-Identifier: Apache-2.0
include(GoogleTest)

# The tests' and the fuzz harnesses' own sources compile for a quick build:
# light optimisation and line tables only (a third of the time of -O2 -g).
# What they test keeps its build type's flags. tests/ and fuzz/ add these to
# every target of theirs.
set(MIRVAK_TEST_CODE_FLAGS $<$<NOT:$<CONFIG:Debug>>:-Og> -g1)

# mirvak_add_gtest(NAME SOURCES ... LIBS ... [LABEL l] [LOCK name] [WHOLE]): a
# GoogleTest binary whose test cases are each a CTest test of their own,
# named NAME.Suite.Case (under the emulator when cross-compiling), so that a
# failing case is named and `ctest -j` spreads the cases. LOCK serialises the
# cases of binaries that share something (a browser, a build folder). WHOLE:
# the binary is one CTest test, for cases that share one costly fixture (a
# recorded run) that a process of its own each would make again; test.sh
# names its failed cases from the output.
function(mirvak_add_gtest name)
  cmake_parse_arguments(T "WHOLE" "LABEL;LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock mirvak_warnings
                        mirvak_include ${T_LIBS})
  if(NOT T_WHOLE)
    mirvak_discover_cases(${name} LABEL ${T_LABEL} LOCK "${T_LOCK}" TIMEOUT "${T_TIMEOUT}")
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_LOCK})
  endif()
endfunction()

# mirvak_discover_cases(TARGET LABEL l [LOCK name] [TIMEOUT s]): one CTest
# test a test case of the GoogleTest binary TARGET. The cases are listed when
# the tests run (under the emulator for a cross build), not at build time.
function(mirvak_discover_cases target)
  cmake_parse_arguments(D "" "LABEL;LOCK;TIMEOUT" "" ${ARGN})
  if(NOT D_TIMEOUT)
    set(D_TIMEOUT 300)
  endif()
  # One label: a list value does not pass through the discovery's PROPERTIES.
  set(props LABELS ${D_LABEL} TIMEOUT ${D_TIMEOUT})
  if(D_LOCK)
    list(APPEND props RESOURCE_LOCK ${D_LOCK})
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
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
    # `mirvak_fuzzers` builds the fuzz binaries alone: what the fuzz suite runs.
    if(NOT TARGET mirvak_fuzzers)
      add_custom_target(mirvak_fuzzers)
    endif()
    add_executable(${name}_fuzz ${F_SOURCES})
    add_dependencies(mirvak_fuzzers ${name}_fuzz)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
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
