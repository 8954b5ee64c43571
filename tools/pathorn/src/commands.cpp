#include "commands.h"

#include "calculate.h"
#include "calculate_fast.h"
#include "util/error.h"
#include "util/log.h"

namespace pathorn {

namespace log = velorin_routing::log;
namespace config = velorin_routing::config;
using velorin_routing::util::Error;

namespace {

constexpr std::string_view kTarget = "pathorn";

// The steps of a command that this build lacks end the run openly instead of pretending: the
// configuration is read and the target checked as the full command would, then the run stops.
[[noreturn]] void not_available(std::string_view command, const std::string& config_dir,
                                const std::string& target) {
  log::info(kTarget, "Loading configuration from {}", config_dir);
  const config::Config cfg = config::Config::load_from_dir(config_dir);
  log::info(kTarget, "Connecting to {} database...", target);
  (void)get_database_connection(cfg.database, target);
  throw Error(fmt::format("The command {} is not available in this build", command));
}

}  // namespace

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

void analyse(cli::Analyse options) { not_available("analyse", options.config_dir, options.target); }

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
