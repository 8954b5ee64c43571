#include "ev_routing.h"
