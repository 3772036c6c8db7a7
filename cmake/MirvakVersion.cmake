# SPDX-License-Identifier: Apache-2.0
# The version every binary names: the project version and, in a git checkout,
# the commit it was configured from (git describe --always --dirty), as
# semantic-version build metadata: 1.0.0+6e9cfc9, 1.0.0+6e9cfc9-dirty.
# Nothing of the build machine's clock goes in. The configuration is redone
# when HEAD moves, so a build never names a commit it was not built from
# (uncommitted edits made after configuring are not seen until then).
#
# Sets MIRVAK_COMMIT (empty outside git) and MIRVAK_FULL_VERSION, also kept in
# the cache for the scripts that read it (scripts/release.sh, the tests).
set(MIRVAK_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE MIRVAK_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE git_status)
  if(NOT git_status EQUAL 0)
    set(MIRVAK_COMMIT "")
  endif()
  # HEAD, the branch it names and the packed refs: what moves with a commit.
  foreach(ref HEAD packed-refs)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${ref}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(path AND EXISTS "${path}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endif()
  endforeach()
  execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(branch)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${branch}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(path AND EXISTS "${path}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endif()
  endif()
endif()
if(MIRVAK_COMMIT)
  set(MIRVAK_FULL_VERSION "${PROJECT_VERSION}+${MIRVAK_COMMIT}")
else()
  set(MIRVAK_FULL_VERSION "${PROJECT_VERSION}")
endif()
set(MIRVAK_FULL_VERSION "${MIRVAK_FULL_VERSION}" CACHE INTERNAL
    "The version the binaries name (project version + commit)")
message(STATUS "mirvak_419: version ${MIRVAK_FULL_VERSION}")
