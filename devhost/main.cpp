// devhost: loads the plug-in as the site host does and drives its devices.
#include "devhost/cli_run.h"

int main(int argc, char** argv) { return cli::run(argc, argv); }
