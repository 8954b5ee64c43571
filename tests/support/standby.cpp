/*
 * Starts a hot standby with the cluster script's standby command in a fresh temporary directory,
 * reads its port from the script's output, and stops it with the script's stop command when the
 * object goes. catch_up reads the primary's current log insert position and polls the standby
 * until its replay position has reached it.
 */
#include "support/standby.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/process.h"

namespace test_support {

namespace {

const std::string kScript = std::string(PATHORN_SOURCE_DIR) + "/tests/support/pg_cluster.sh";

}  // namespace

Standby::Standby(const PgTestSettings& settings) : settings_(settings) {
  std::string dir = (std::filesystem::temp_directory_path() / "pathorn-standby-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in the buffer in place, so dir holds the real name only
  // after this call succeeds.
  if (::mkdtemp(dir.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + dir);
  }
  dir_ = dir;
  const ProcessResult started = run_process(kScript, {"standby", dir_.string()});
  static const std::regex port_line(R"(export PATHORN_TEST_PG_STANDBY_PORT=(\d+)\n)");
  std::smatch port;
  // A zero status without the export line also counts as a failure; stop is run here because a
  // constructor that throws never reaches the destructor.
  if (started.status != 0 || !std::regex_search(started.out, port, port_line)) {
    run_process(kScript, {"stop", dir_.string()});
    throw std::runtime_error("the standby did not start:\n" + started.out + started.err);
  }
  port_ = static_cast<std::uint16_t>(std::stoul(port[1]));
}

Standby::~Standby() { run_process(kScript, {"stop", dir_.string()}); }

void Standby::catch_up() const {
  const std::string written =
      PgSession::superuser(settings_).query("SELECT pg_current_wal_insert_lsn()").at(0).at(0);
  const PgSession standby(settings_, settings_.superuser, settings_.superuser_password, "postgres",
                          port_);
  // The cluster sends what it has flushed to its log, which it does by itself within moments.
  const std::string replayed = "SELECT pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn";
  while (standby.query(replayed).at(0).at(0) != "t") ::usleep(10'000);
}

}  // namespace test_support
