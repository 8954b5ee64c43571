#pragma once
// The body of `pathorn calculate`: one route on the road graph held in the database, built into
// the in-memory graph store, with the charge planning of an electric-vehicle profile after it.

#include "cli.h"

namespace pathorn {

// Returns normally on success; throws util::Error with the chain of messages on failure.
void run_calculate(const cli::Calculate& options);

}  // namespace pathorn
