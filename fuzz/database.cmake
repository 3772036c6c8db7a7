# A site database image through devhost export (both formats) and the
# report's page (only where devhost has its database).
if(TARGET mirvak_sqlite)
  # Its imported target is seen in the folder that found it only.
  find_package(SQLite3 REQUIRED)
  set(devhost_dir ${PROJECT_SOURCE_DIR}/devhost)
  mirvak_fuzz(database SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/database_fuzz.cpp
              ${devhost_dir}/export.cpp ${devhost_dir}/cli_options.cpp
              ${devhost_dir}/cli_json.cpp ${devhost_dir}/cli_record.cpp
              UNDER_TEST mirvak_report mirvak_report_core mirvak_sqlite mirvak_protocol
              LIBS mirvak_json mirvak_record
              CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/database SHARE 300)
  foreach(t database_replay database_fuzz)
    if(TARGET ${t})
      # The wrapper's definition, lost with the wrapper compiled in.
      target_compile_definitions(${t} PRIVATE MIRVAK_HAVE_DATABASE=1)
    endif()
  endforeach()
endif()
