#include "commands.h"

#include <fmt/format.h>

#include "analysis.h"
#include "calculate.h"
#include "calculate_fast.h"
#include "util/error.h"
#include "util/log.h"
#include "util/numfmt.h"

namespace pathorn {

namespace config = velorin_routing::config;
namespace database = velorin_routing::database;

const config::DatabaseConnection& get_database_connection(const config::DatabaseConfig& database,
                                                          const std::string& target) {
  const std::optional<config::DatabaseConnection>* chosen = nullptr;
  if (target == "master") {
    chosen = &database.master;
  } else if (target == "production") {
    chosen = &database.production;
  } else if (target == "local") {
    chosen = &database.local;
  } else {
    velorin_routing::util::fail("Invalid target '{}'. Use 'master', 'production', or 'local'",
                                target);
  }
  if (!chosen->has_value()) velorin_routing::util::fail("'{}' database not configured", target);
  return **chosen;
}

std::vector<database::Client> connect_for_loads(
    const velorin_routing::config::DatabaseConnection& target, std::size_t count) {
  std::vector<database::Client> clients = database::connect_many(target, count);
  for (database::Client& client : clients) database::tune_session(client);
  return clients;
}

database::ResolvedAddress resolve_logged(database::Client& client, std::string_view which,
                                         const std::string& text) {
  database::ResolvedAddress r = database::resolve_address(client, text);
  velorin_routing::log::info("pathorn", "Resolved {}: \"{}\" -> ({}, {}) '{}'", which, text,
                             velorin_routing::util::fmt_num(r.lat),
                             velorin_routing::util::fmt_num(r.lon), r.label);
  return r;
}

std::string elevation_profile_text(double ascent_m, double descent_m,
                                   std::optional<float> min_elevation_m,
                                   std::optional<float> max_elevation_m) {
  using velorin_routing::util::fmt_fixed;
  std::string text = "\n--- Elevation Profile ---\n";
  text += fmt::format("Total ascent:    {} m\n", fmt_fixed(ascent_m, 0));
  text += fmt::format("Total descent:   {} m\n", fmt_fixed(descent_m, 0));
  if (min_elevation_m && max_elevation_m) {
    text += fmt::format("Min elevation:   {} m\n", fmt_fixed(*min_elevation_m, 0));
    text += fmt::format("Max elevation:   {} m\n", fmt_fixed(*max_elevation_m, 0));
  }
  return text;
}

void dispatch(cli::Cli cli) {
  std::visit(
      [](const auto& options) {
        using T = std::decay_t<decltype(options)>;
        if constexpr (std::is_same_v<T, cli::Calculate>) {
          run_calculate(options);
        } else if constexpr (std::is_same_v<T, cli::CalculateFast>) {
          run_calculate_fast(options);
        } else {
          analysis::run_analyse(options);
        }
      },
      cli.command);
}

}  // namespace pathorn
