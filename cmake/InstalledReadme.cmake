# SPDX-License-Identifier: Apache-2.0
# cmake -DIN=README -DOUT=FILE -P InstalledReadme.cmake: the copy of a
# README that the package installs. The repository's README speaks of the
# source tree (build/devhost, scripts/run.sh, a test's capture); the
# installed one names the installed programs and the examples beside it.
file(READ "${IN}" text)
# Commands of the source tree's scripts have no meaning once installed.
string(REGEX REPLACE "(^|\n)scripts/[^\n]*" "" text "${text}")
foreach(tool devhost powersim ptybus)
  string(REPLACE "build/${tool}" "${tool}" text "${text}")
endforeach()
string(REPLACE "tests/e2e/data/two_rounds.capture" "examples/two_rounds.capture" text "${text}")
string(REGEX REPLACE "^# ([^\n]*)\n" "# \\1\n\n(The installed copy: commands name the installed programs, and `examples/` is the folder beside this file.)\n" text "${text}")
file(WRITE "${OUT}" "${text}")
