// The command line of `pathorn`.
#include "cli.h"
