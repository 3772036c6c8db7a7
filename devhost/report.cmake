# `devhost report`. The pure parts (plots, text, record fields) build for
# every target and are unit-tested everywhere; reading a database needs the
# SQLite wrapper, and without it (the mipsel build) the subcommand refuses
# with a message.
add_library(mirvak_report_core STATIC report_plot.cpp report_text.cpp report_fields.cpp)
target_link_libraries(mirvak_report_core PUBLIC mirvak_include mirvak_record
                      PRIVATE mirvak_warnings)

add_library(mirvak_report STATIC report.cpp report_data.cpp)
target_link_libraries(mirvak_report PUBLIC mirvak_report_core PRIVATE mirvak_cli11 mirvak_sys mirvak_store
                      mirvak_warnings)
if(TARGET mirvak_sqlite)
  # The wrapper brings MIRVAK_HAVE_DATABASE, which selects the real report.
  target_link_libraries(mirvak_report PUBLIC mirvak_sqlite)
  set_property(GLOBAL PROPERTY MIRVAK_REPORT_DB ON)
endif()
target_link_libraries(devhost PRIVATE mirvak_report)
