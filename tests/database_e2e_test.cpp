// The database connection of `pathorn` end to end: what decides where it goes is the configured
// target alone, whatever the PG* environment says, and a host name's addresses are tried in turn
// until one server accepts the start-up and the authentication.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/graph_writer.h"
#include "support/pg_test_db.h"
#include "support/process.h"

namespace {

using test_support::ProcessResult;
using test_support::RunOptions;

// Two addresses of the test database, each next to a routable node of the graph below.
const std::string kStreets = R"(
node 1 47.0000 8.0000
node 2 47.0000 8.0020
node 3 47.0015 8.0040
road 1 2
road 2 3
road 3 1
)";

class DatabaseE2e : public test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    db().exec(
        {"INSERT INTO address_points (lat, lon, name, city) VALUES "
         "(47.0000, 8.0000, 'Station Square', 'Lindenau'), "
         "(47.0015, 8.0040, 'Hilltop School', 'Lindenau')",
         // Another schema's view puts every address at the far end of the graph.
         "CREATE SCHEMA evil",
         "CREATE VIEW evil.addresses AS SELECT 47.0015::double precision AS lat, "
         "8.0040::double precision AS lon, name, street, housenumber, city, postcode, "
         "country, category, brand, operator FROM address_points"});
    test_support::write_graph_file(dir.path() / "streets.bin",
                                   test_support::parse_graph_text(kStreets));
    dir.write("config/navigation.yaml",
              "route:\n  start:\n    latitude: 1.0\n    longitude: 1.0\n"
              "  end:\n    latitude: 1.0\n    longitude: 1.0\n");
    dir.write("config/vehicles/velor_in.yaml", "");
  }

  // The master target is the test database at `host` with `password`.
  void target(const std::string& host, const std::string& password) {
    const auto c = db().connection();
    dir.write("config/database.yaml",
              "master:\n  host: '" + host + "'\n  port: " + std::to_string(c.port) + "\n  user: '" +
                  c.user + "'\n  password: '" + password + "'\n  database: '" + c.database + "'\n");
  }

  // calculate-fast from the address "Station Square" to "Hilltop School", with `env` added.
  ProcessResult run(const std::map<std::string, std::optional<std::string>>& env,
                    const std::vector<std::string>& wrapper = {}) const {
    RunOptions o;
    o.cwd = dir.path();
    o.env = env;
    o.env["NO_COLOR"] = "1";
    const std::vector<std::string> args = {"calculate-fast", "-g",
                                           "streets.bin",    "--config-dir",
                                           "config",         "--start-address",
                                           "Station Square", "--end-address",
                                           "Hilltop School"};
    if (wrapper.empty()) return test_support::run_pathorn(args, o);
    std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
    all.push_back(PATHORN_BIN);
    all.insert(all.end(), args.begin(), args.end());
    return test_support::run_process(wrapper.front(), all, o);
  }

  test_support::TempDir dir;
};

const std::string kRouteFromTheAddresses = "Start: (47, 8)\nEnd: (47.0015, 8.004)\n";

TEST_F(DatabaseE2e, PgEnvironmentVariablesChangeNothing) {
  target(db().connection().host, db().connection().password);
  dir.write("services.conf", "[hostile]\nhostaddr=127.0.0.2\noptions=-c search_path=evil,public\n");
  using Env = std::map<std::string, std::optional<std::string>>;
  const Env hostile[] = {
      {{"PGHOSTADDR", "127.0.0.2"}},
      {{"PGOPTIONS", "-c search_path=evil,public"}},
      {{"PGSERVICE", "hostile"}, {"PGSERVICEFILE", (dir.path() / "services.conf").string()}},
      {{"PGTARGETSESSIONATTRS", "read-only"}},
      {{"PGSERVICE", "no such service"}},
      {{"PGHOST", "/nonexistent"},
       {"PGPORT", "1"},
       {"PGUSER", "nobody"},
       {"PGDATABASE", "postgres"},
       {"PGSSLMODE", "require"},
       {"PGCONNECT_TIMEOUT", "1"},
       {"PGCLIENTENCODING", "LATIN1"},
       {"PGOPTIONS", "-c search_path=evil,public"},
       {"PGTARGETSESSIONATTRS", "standby"}},
  };
  for (const Env& env : hostile) {
    SCOPED_TRACE(env.begin()->first);
    const ProcessResult r = run(env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kRouteFromTheAddresses), std::string::npos) << r.out;
  }
}

// Runs pathorn in a mount namespace of its own in which /etc/hosts is `hosts`; nullopt where the
// machine does not allow that (no root, or no mount namespaces).
std::optional<std::vector<std::string>> with_hosts_file(const std::filesystem::path& hosts) {
  const std::vector<std::string> wrapper = {"/usr/bin/unshare",
                                            "--mount",
                                            "/bin/sh",
                                            "-c",
                                            "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                            hosts.string()};
  if (access(wrapper[0].c_str(), X_OK) != 0) return std::nullopt;
  std::vector<std::string> probe(wrapper.begin() + 1, wrapper.end());
  probe.push_back("/bin/true");
  if (test_support::run_process(wrapper[0], probe).status != 0) return std::nullopt;
  return wrapper;
}

TEST_F(DatabaseE2e, HostNameAddressesTriedUntilOneAccepts) {
  // The test cluster refuses every start-up from ::1 and accepts 127.0.0.1; the name resolves to
  // ::1 first.
  const auto hosts = dir.write("hosts", "::1 pathorn-db\n127.0.0.1 pathorn-db\n");
  const auto wrapper = with_hosts_file(hosts);
  if (!wrapper) GTEST_SKIP() << "no mount namespace for a hosts file of our own";
  const std::string port = std::to_string(db().connection().port);

  target("pathorn-db", db().connection().password);
  const ProcessResult ok = run({}, *wrapper);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find(kRouteFromTheAddresses), std::string::npos) << ok.out;

  // Every address fails: the configured name stands in the top message, the last attempt's
  // error beneath it.
  target("pathorn-db", "wrong");
  const ProcessResult wrong = run({}, *wrapper);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with(
      "Error: Failed to connect to database at pathorn-db:" + port +
      "\n\nCaused by:\n    connection to server at \"pathorn-db\" (127.0.0.1), port " + port +
      " failed: FATAL:  password authentication failed"))
      << wrong.err;
  EXPECT_EQ(wrong.err.find("wrong"), std::string::npos);
}

}  // namespace
