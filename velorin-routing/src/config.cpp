// Placeholder until the configuration reader lands.
#include "config.h"

#include "util/error.h"

namespace velorin_routing::config {

std::string DatabaseConnection::connection_string() const {
  throw util::Error("connection strings are not available in this build");
}

Config Config::load_from_dir(const std::string&) {
  throw util::Error("the configuration reader is not available in this build");
}

}  // namespace velorin_routing::config
