#pragma once
// The command bodies of `pathorn` and the choice of a database target. Each body returns normally
// on success and throws util::Error with the chain of messages on failure.

#include <string>

#include "cli.h"
#include "config.h"

namespace pathorn {

// The connection named by `target` ("master", "production" or "local", compared exactly).
const velorin_routing::config::DatabaseConnection& get_database_connection(
    const velorin_routing::config::DatabaseConfig& database, const std::string& target);

void calculate(cli::Calculate options);
void calculate_fast(cli::CalculateFast options);
void analyse(cli::Analyse options);

// Runs the command that `cli` holds.
void dispatch(cli::Cli cli);

}  // namespace pathorn
