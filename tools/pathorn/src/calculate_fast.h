#pragma once
// The body of `pathorn calculate-fast`: one route on the memory-mapped graph file.

#include "cli.h"

namespace pathorn {

// Returns normally on success; throws util::Error with the chain of messages on failure.
void run_calculate_fast(const cli::CalculateFast& options);

}  // namespace pathorn
