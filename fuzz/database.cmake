# SPDX-License-Identifier: Apache-2.0
# A site database image through devhost export (both formats) and the
# report's page (only where devhost has its database).
if(MIRVAK_HAVE_DATABASE)
  # Their imported targets are seen in the folder that found them only.
  find_package(SQLite3 REQUIRED)
  find_package(Threads REQUIRED)
  mirvak_fuzz(database SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/database_fuzz.cpp
              UNDER_TEST devhost_export mirvak_report mirvak_store mirvak_protocol
              CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/database SHARE 300)
endif()
