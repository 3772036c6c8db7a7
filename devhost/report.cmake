# `devhost report`. The pure parts (plots, text, record fields) build for
# every target and are unit-tested everywhere; reading a database needs the
# SQLite wrapper and CLI11, and without them (the mipsel build) the
# subcommand refuses with a message.
add_library(mirvak_report_core STATIC report_plot.cpp report_text.cpp report_fields.cpp)
target_link_libraries(mirvak_report_core PUBLIC mirvak_include mirvak_record
                      PRIVATE mirvak_warnings)

add_library(mirvak_report STATIC report.cpp report_data.cpp)
target_link_libraries(mirvak_report PUBLIC mirvak_report_core PRIVATE mirvak_warnings)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp)
if(TARGET mirvak_sqlite AND CLI11_INCLUDE_DIR)
  # The wrapper brings MIRVAK_HAVE_DATABASE, which selects the real report.
  target_include_directories(mirvak_report SYSTEM PRIVATE ${CLI11_INCLUDE_DIR})
  target_link_libraries(mirvak_report PUBLIC mirvak_sqlite)
  set_property(GLOBAL PROPERTY MIRVAK_REPORT_DB ON)
endif()
target_link_libraries(devhost PRIVATE mirvak_report)
