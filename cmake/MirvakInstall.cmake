# Install rules and packages.
#
#   component plugin: mirvak_419.so in MIRVAK_PLUGIN_INSTALL_DIR (lib/mirvak),
#                     and the README's integration section (INTEGRATING.md)
#   component tools:  devhost, powersim and ptybus in bin/, their documentation and
#                     the example scenarios in share/doc/mirvak-419-devhost/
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
set(integrating "# mirvak_419 ${PROJECT_VERSION}: integrating the plug-in\n${body}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/INTEGRATING.md CONTENT "${integrating}")

install(TARGETS mirvak_419 LIBRARY DESTINATION ${MIRVAK_PLUGIN_INSTALL_DIR} COMPONENT plugin)
install(FILES ${CMAKE_BINARY_DIR}/INTEGRATING.md DESTINATION ${MIRVAK_PLUGIN_DOC_DIR}
        COMPONENT plugin)

if(TARGET devhost)
  install(TARGETS devhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/devhost/README-devhost.md
          DESTINATION ${MIRVAK_DOC_DIR} COMPONENT tools)
endif()
if(TARGET powersim_cli)
  install(TARGETS powersim_cli ptybus_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/powersim/README.md DESTINATION ${MIRVAK_DOC_DIR}
          RENAME README-powersim.md COMPONENT tools)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/powersim/examples/ DESTINATION ${MIRVAK_DOC_DIR}/examples
          COMPONENT tools)
endif()

set(CPACK_PACKAGE_NAME mirvak_419)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mirvak_419")
set(CPACK_PACKAGE_CONTACT "mirvak_419 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Development host and power-system simulator for the mirvak_419 device plug-in")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(CMAKE_CROSSCOMPILING OR MIRVAK_PLUGIN_ONLY)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};plugin;/")
  set(CPACK_PACKAGE_FILE_NAME
      mirvak_419-plugin-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME ${MIRVAK_DEB_NAME})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "devhost loads mirvak_419.so as the site host does and polls a power system\nover a serial line or powersim, a simulated 48 V DC power system on a\npseudo-terminal.")
endif()
include(CPack)
