# SPDX-License-Identifier: Apache-2.0
# Install rules and packages.
#
#   component plugin: mirvak_419.so in MIRVAK_PLUGIN_INSTALL_DIR (lib/mirvak),
#                     and the README's integration section (INTEGRATING.md),
#                     with LICENSE where no Debian copyright file stands for it
#   component tools:  devhost, powersim and ptybus in bin/, their documentation, the
#                     example scenarios, the package's README, copyright and
#                     changelogs in share/doc/mirvak-419-devhost/, the lintian
#                     overrides, the man pages and bash completions
#
# cpack makes, in a native build, the Debian package mirvak-419-devhost (both
# components: an installed devhost needs the plug-in) and, in a cross or
# plug-in-only build, the tarball mirvak_419-plugin-<version>-<processor>.tar.gz
# of the plug-in alone.
include(GNUInstallDirs)

set(MIRVAK_DEB_NAME mirvak-419-devhost)
set(MIRVAK_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MIRVAK_DEB_NAME})
if(CMAKE_CROSSCOMPILING OR MIRVAK_PLUGIN_ONLY)
  set(MIRVAK_PLUGIN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/mirvak_419)
else()
  set(MIRVAK_PLUGIN_DOC_DIR ${MIRVAK_DOC_DIR})  # one package, one doc folder
endif()

# The README's "Integrating the plug-in" section on its own, for the plug-in's
# tarballs.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
set(heading "## Integrating the plug-in\n")
string(FIND "${readme}" "\n${heading}" start)
if(start LESS 0)
  message(FATAL_ERROR "README.md has no \"${heading}\" section")
endif()
math(EXPR start "${start} + 1")
string(LENGTH "${heading}" skip)
math(EXPR start "${start} + ${skip}")
string(SUBSTRING "${readme}" ${start} -1 body)
string(FIND "${body}" "\n## " end)
if(end GREATER_EQUAL 0)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${body}" 0 ${end} body)
endif()
set(integrating "# mirvak_419 ${MIRVAK_FULL_VERSION}: integrating the plug-in\n${body}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/INTEGRATING.md CONTENT "${integrating}")

install(TARGETS mirvak_419 LIBRARY DESTINATION ${MIRVAK_PLUGIN_INSTALL_DIR} COMPONENT plugin)
install(FILES ${CMAKE_BINARY_DIR}/INTEGRATING.md DESTINATION ${MIRVAK_PLUGIN_DOC_DIR}
        COMPONENT plugin)
# What cpack builds before it installs (below): the shipped targets only.
set(MIRVAK_SHIPPED_TARGETS mirvak_419)

set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)
if(TARGET devhost)
  install(TARGETS devhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # The package's own README, which names only what the package installs (the
  # repository's README is about the source tree).
  # devhost's README as installed: the installed programs' names, not the
  # source tree's (cmake/InstalledReadme.cmake).
  set(gz ${CMAKE_BINARY_DIR}/package-doc)
  add_custom_command(
    OUTPUT ${gz}/README-devhost.md
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/devhost/README-devhost.md
            -DOUT=${gz}/README-devhost.md -P ${PROJECT_SOURCE_DIR}/cmake/InstalledReadme.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/devhost/README-devhost.md ${PROJECT_SOURCE_DIR}/cmake/InstalledReadme.cmake
    VERBATIM)
  install(FILES ${debian}/README.md ${gz}/README-devhost.md
          DESTINATION ${MIRVAK_DOC_DIR} COMPONENT tools)
  # The capture the README replays.
  install(FILES ${PROJECT_SOURCE_DIR}/tests/e2e/data/two_rounds.capture
          DESTINATION ${MIRVAK_DOC_DIR}/examples COMPONENT tools)
  # An example service unit.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/devhost.service DESTINATION ${MIRVAK_DOC_DIR}/examples COMPONENT tools)
  # Debian's places for the licence and the history: copyright in the
  # machine-readable format, the upstream changelog as changelog.gz and the
  # package's as changelog.Debian.gz, compressed as Debian does (-9, no name
  # or time stamp, so the same sources give the same bytes).
  add_custom_command(
    OUTPUT ${gz}/changelog.gz ${gz}/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gz}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${gz}/changelog.gz
    COMMAND gzip -9nc ${debian}/changelog > ${gz}/changelog.Debian.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${debian}/changelog VERBATIM)
  add_custom_target(mirvak_package_doc ALL
                    DEPENDS ${gz}/changelog.gz ${gz}/changelog.Debian.gz ${gz}/README-devhost.md)
  install(FILES ${debian}/copyright ${gz}/changelog.gz ${gz}/changelog.Debian.gz
          DESTINATION ${MIRVAK_DOC_DIR} COMPONENT tools)
  install(FILES ${debian}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${MIRVAK_DEB_NAME} COMPONENT tools)
  list(APPEND MIRVAK_SHIPPED_TARGETS devhost mirvak_package_doc)
endif()
if(NOT MIRVAK_PLUGIN_DOC_DIR STREQUAL MIRVAK_DOC_DIR)  # the plug-in's own tarball
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${MIRVAK_PLUGIN_DOC_DIR} COMPONENT plugin)
endif()
if(TARGET powersim_cli)
  install(TARGETS powersim_cli ptybus_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/powersim/README.md DESTINATION ${MIRVAK_DOC_DIR}
          RENAME README-powersim.md COMPONENT tools)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/powersim/examples/ DESTINATION ${MIRVAK_DOC_DIR}/examples
          COMPONENT tools)
  list(APPEND MIRVAK_SHIPPED_TARGETS powersim_cli ptybus_cli)
endif()
include(${PROJECT_SOURCE_DIR}/cmake/MirvakManPages.cmake)  # man pages, bash completions

# cpack builds what it ships, in parallel, and nothing else: the install
# step no longer builds every target first (tests, fuzz targets and
# benchmarks included, one job at a time). cmake --install never built;
# build before it as before.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
set(MIRVAK_PACKAGE_JOBS ${cores} CACHE STRING "Parallel jobs of cpack's build of the shipped targets")
string(REPLACE ";" " " shipped "${MIRVAK_SHIPPED_TARGETS}")
set(CPACK_VERBATIM_VARIABLES ON)  # the command's quotes reach cpack as written
set(CPACK_INSTALL_COMMANDS
    "\"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\" -j ${MIRVAK_PACKAGE_JOBS} --target ${shipped}")

set(CPACK_PACKAGE_NAME mirvak_419)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mirvak_419")
set(CPACK_PACKAGE_CONTACT "mirvak_419 developers <dev@mirvak.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Development host and power-system simulator for the mirvak_419 device plug-in")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(CMAKE_CROSSCOMPILING OR MIRVAK_PLUGIN_ONLY)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};plugin;/")
  set(CPACK_PACKAGE_FILE_NAME
      mirvak_419-plugin-${MIRVAK_FULL_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME ${MIRVAK_DEB_NAME})
  # A package revision, so that its history is changelog.Debian.gz beside the
  # project's changelog.gz.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # No ldconfig: the plug-in's lib/mirvak is private (devhost loads it by
  # path), not a folder of the loader's. CPack adds the call for any shared
  # object under usr/lib unless postinst and postrm are named among the
  # control files; the names are of files that are never made, so the package
  # has no maintainer scripts at all.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${CMAKE_BINARY_DIR}/no-maintainer-scripts/postinst
      ${CMAKE_BINARY_DIR}/no-maintainer-scripts/postrm)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "devhost loads mirvak_419.so as the site host does and polls a power system\nover a serial line or powersim, a simulated 48 V DC power system on a\npseudo-terminal.")
endif()
include(CPack)
