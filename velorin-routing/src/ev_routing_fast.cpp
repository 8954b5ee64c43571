#include "ev_routing_fast.h"
