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
#include "route_geojson.h"

namespace pathorn {

// The connection named by `target` ("master", "production" or "local", compared exactly).
const velorin_routing::config::DatabaseConnection& get_database_connection(
    const velorin_routing::config::DatabaseConfig& database, const std::string& target);

// Searches `text` (`resolve_address`) and logs "Resolved {which}: ..." with what was found.
velorin_routing::database::ResolvedAddress resolve_logged(velorin_routing::database::Client& client,
                                                          std::string_view which,
                                                          const std::string& text);

// The box around the route's start and end widened by `margin` degrees, the area a command loads
// from the database; in each minimum and maximum a NaN coordinate yields the other one.
velorin_routing::database::BoundingBox route_box(LatLon start, LatLon end, double margin);

// Checks of the values a command is about to write into a statement: a meaningless coordinate or
// margin never reaches the database. Each throws util::Error naming the value and `source`, where
// it came from (an option such as "--start-lat", a configuration file, "the address search").
// `which` is "start" or "end". A latitude must lie from -90 to 90, a longitude from -180 to 180.
void check_latitude(std::string_view which, double latitude, std::string_view source);
void check_longitude(std::string_view which, double longitude, std::string_view source);
// A margin must be a finite number of at least 0.
void check_margin(double margin, std::string_view source);
// The navigation file of a configuration directory, as these errors name it.
std::string navigation_file_of(const std::string& config_dir);

// Refuses, before any planning, vehicle values that would give a meaningless plan or overflow its
// arithmetic, each outside its range: a capacity, initial charge or reserve from 0 to 1,000,000
// kWh, an initial charge or reserve not above a positive capacity, a `charge_target_pct` from 0 to
// 1, a maximum charging power from 1 to 100,000 kW; and in the energy model a mass from
// 0 to 10,000,000 kg, a base consumption from 0 to 100,000 Wh per km, a `regen_efficiency` from 0
// to 1, a `motor_efficiency` from 0.01 to 1, an `aero_factor` from 0 to 1,000, a `time_weight` and
// class factors that are finite and up to 1,000,000, and class speeds of 0 or from 1 to 1,000
// km/h. The message names the option, or the key and the vehicle file, and the range. Throws
// util::Error.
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
