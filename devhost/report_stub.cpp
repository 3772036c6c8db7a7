// `devhost report` in a build without SQLite: it says so.
#include <cstdio>

#include "devhost/report.h"

namespace cli {

int report_command(int, char**) {
    std::fprintf(stderr, "devhost report: devhost was built without database support\n");
    return 2;
}

}  // namespace cli
