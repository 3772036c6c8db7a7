# SPDX-License-Identifier: Apache-2.0
# The tools' man pages and bash completions (component tools).
#
# The pages are made at build time from each command's --help by help2man,
# shaped by man_page.cmake, gzipped as Debian ships them (-9, no name or time
# stamp) and installed in share/man/man1: devhost(1), one page a subcommand
# (devhost-export(1), ...), powersim(1) and ptybus(1). Not in a cross build:
# the commands cannot run on the build machine.
# MIRVAK_MAN_PAGES (the top CMakeLists.txt) switches them off.

# A page NAME.1 from `TARGET WORDS... --help`; SUMMARY is its NAME line.
function(mirvak_man_page name target summary)
  set(dir ${CMAKE_BINARY_DIR}/man)
  set(words ${ARGN})
  list(PREPEND words ${target})
  string(REPLACE ";" " " words "${words}")
  string(REPLACE ";" " " help_option "${ARGN};--help")
  add_custom_command(
    OUTPUT ${dir}/${name}.1 ${dir}/${name}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${HELP2MAN} --no-info --version-string "${name} ${PROJECT_VERSION}"
            --help-option "${help_option}" --name "${summary}" --output ${dir}/${name}.raw
            $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -DIN=${dir}/${name}.raw -DOUT=${dir}/${name}.1 "-DWORDS=${words}"
            -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMAND gzip -9nc ${dir}/${name}.1 > ${dir}/${name}.1.gz
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake VERBATIM)
  set_property(GLOBAL APPEND PROPERTY MIRVAK_MAN_PAGE_FILES ${dir}/${name}.1.gz)
endfunction()

if(MIRVAK_MAN_PAGES AND NOT CMAKE_CROSSCOMPILING AND TARGET devhost)
  find_program(HELP2MAN help2man)
  if(NOT HELP2MAN)
    message(FATAL_ERROR "help2man not found: scripts/deps.sh run installs it "
                        "(or configure with -DMIRVAK_MAN_PAGES=OFF)")
  endif()
  mirvak_man_page(devhost devhost "the development host of the mirvak_419 device plug-in")
  mirvak_man_page(devhost-export devhost "print the history and alarms a devhost run recorded"
                  export)
  mirvak_man_page(devhost-monitor devhost "listen to a serial line another master polls"
                  monitor)
  mirvak_man_page(devhost-ports devhost "list the serial ports present" ports)
  mirvak_man_page(devhost-report devhost "write an HTML report from a devhost database" report)
  mirvak_man_page(devhost-scan devhost "find the units on a serial line" scan)
  if(TARGET powersim_cli)
    mirvak_man_page(powersim powersim_cli "a simulated 48 V DC power system")
    mirvak_man_page(ptybus ptybus_cli "pseudo-terminals joined into one RS-485 bus")
  endif()
  get_property(pages GLOBAL PROPERTY MIRVAK_MAN_PAGE_FILES)
  add_custom_target(mirvak_man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  list(APPEND MIRVAK_SHIPPED_TARGETS mirvak_man_pages)
endif()

if(TARGET devhost)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/devhost
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tools)
endif()
if(TARGET powersim_cli)
  # One script for both; bash-completion loads it by the command's name.
  foreach(command powersim ptybus)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/powersim
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME ${command}
            COMPONENT tools)
  endforeach()
endif()
