#pragma once
// The dispatch to the command bodies of `pathorn`, the choice of a database target and the steps
// the commands share. Each body returns normally on success and throws util::Error with the chain
// of messages on failure.

#include <optional>
#include <string>
#include <string_view>

#include "cli.h"
#include "config.h"
#include "database.h"

namespace pathorn {

// The connection named by `target` ("master", "production" or "local", compared exactly).
const velorin_routing::config::DatabaseConnection& get_database_connection(
    const velorin_routing::config::DatabaseConfig& database, const std::string& target);

// Searches `text` (`resolve_address`) and logs "Resolved {which}: ..." with what was found.
velorin_routing::database::ResolvedAddress resolve_logged(velorin_routing::database::Client& client,
                                                          std::string_view which,
                                                          const std::string& text);

// Refuses, before any planning, battery values that would give a meaningless plan: a capacity,
// initial charge, reserve or maximum charging power that is not a finite number or is negative,
// an initial charge or reserve above a positive capacity, a `charge_target_pct` outside 0..1. The
// message names the option, or the key and the vehicle file. Throws util::Error.
void check_ev_values(const velorin_routing::config::Config& cfg,
                     std::optional<double> initial_charge, std::optional<double> min_charge);

// The route report's "--- Elevation Profile ---" block; the lowest and highest elevations are
// shown only when both are known.
std::string elevation_profile_text(double ascent_m, double descent_m,
                                   std::optional<float> min_elevation_m,
                                   std::optional<float> max_elevation_m);

// Runs the command that `cli` holds.
void dispatch(cli::Cli cli);

}  // namespace pathorn
