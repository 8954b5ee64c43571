#pragma once
// The electric-vehicle planner of the graph file: battery simulation, charging-stop placement,
// legs and repairs.

#include "ev_routing.h"
#include "graph.h"
#include "router.h"
