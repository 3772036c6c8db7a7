# SPDX-License-Identifier: Apache-2.0
# Run at build time: shapes a page help2man made from a command's --help.
#   cmake -DIN=page.raw -DOUT=page.1 -DWORDS="devhost export" -P man_page.cmake
# The help's "Exit status:" and "See also:" become the page's own sections,
# and a subcommand's synopsis names the command and the subcommand in bold.
file(READ "${IN}" page)
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" page "${page}")
string(REPLACE ".SS \"See also:\"" ".SH \"SEE ALSO\"" page "${page}")
string(REGEX REPLACE "\n\\.SS \"([^\"]*):\"" "\n.SS \"\\1\"" page "${page}")
string(REPLACE " " ";" words "${WORDS}")
list(LENGTH words count)
if(count EQUAL 2)
  list(GET words 0 command)
  list(GET words 1 subcommand)
  string(REPLACE "\n.B ${command}\n\\fI\\,${subcommand} \\/\\fR" "\n.B ${command} ${subcommand}\n"
         page "${page}")
  string(REPLACE "\n.B ${command}\n\\fI\\,${subcommand} " "\n.B ${command} ${subcommand}\n\\fI\\,"
         page "${page}")
endif()
file(WRITE "${OUT}.tmp" "${page}")
file(RENAME "${OUT}.tmp" "${OUT}")
