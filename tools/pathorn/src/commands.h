#pragma once
// The dispatch to the command bodies of `pathorn`, the choice of a database target and the steps
// the commands share. Each body returns normally on success and throws util::Error with the chain
// of messages on failure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "config.h"
#include "database.h"

namespace pathorn {

// The connection named by `target` ("master", "production" or "local", compared exactly).
const velorin_routing::config::DatabaseConnection& get_database_connection(
    const velorin_routing::config::DatabaseConfig& database, const std::string& target);

// `count` connections to `target`, opened side by side (`connect_many`), with the session
// settings for bulk reads (`tune_session`): for the commands that load the road network from the
// database and run independent statements at the same time.
std::vector<velorin_routing::database::Client> connect_for_loads(
    const velorin_routing::config::DatabaseConnection& target, std::size_t count);

// Searches `text` (`resolve_address`) and logs "Resolved {which}: ..." with what was found.
velorin_routing::database::ResolvedAddress resolve_logged(velorin_routing::database::Client& client,
                                                          std::string_view which,
                                                          const std::string& text);

// The route report's "--- Elevation Profile ---" block; the lowest and highest elevations are
// shown only when both are known.
std::string elevation_profile_text(double ascent_m, double descent_m,
                                   std::optional<float> min_elevation_m,
                                   std::optional<float> max_elevation_m);

// Runs the command that `cli` holds.
void dispatch(cli::Cli cli);

}  // namespace pathorn
