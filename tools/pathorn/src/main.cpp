// Entry of the `pathorn` executable. The command line, dispatch and command bodies arrive with
// their own work; for now it only installs the logger.
#include <cstdio>

#include "util/log.h"

int main() {
  if (!velorin_routing::log::install_from_env()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 101;
  }
  return 0;
}
