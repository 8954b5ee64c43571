#include "commands.h"

#include "analysis.h"
#include "calculate.h"
#include "calculate_fast.h"
#include "util/error.h"

namespace pathorn {

namespace config = velorin_routing::config;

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

void calculate(cli::Calculate options) { run_calculate(options); }

void calculate_fast(cli::CalculateFast options) { run_calculate_fast(options); }

void analyse(cli::Analyse options) { analysis::run_analyse(options); }

void dispatch(cli::Cli cli) {
  std::visit(
      [](auto&& options) {
        using T = std::decay_t<decltype(options)>;
        if constexpr (std::is_same_v<T, cli::Calculate>) {
          calculate(std::move(options));
        } else if constexpr (std::is_same_v<T, cli::CalculateFast>) {
          calculate_fast(std::move(options));
        } else {
          analyse(std::move(options));
        }
      },
      std::move(cli.command));
}

}  // namespace pathorn
