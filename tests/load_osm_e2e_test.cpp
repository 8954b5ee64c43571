// scripts/load_osm.sh against the test cluster: the names it refuses before converting, the
// database it creates and drops again when its set-up fails, and the same server reached as a
// user reaches their own, through libpq's environment with ordinary roles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "support/pg_test_db.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::RunOptions;
using test_support::TempDir;

const fs::path kScript = fs::path(PATHORN_SOURCE_DIR) / "scripts/load_osm.sh";
const fs::path kMonaco = fs::path(PATHORN_SOURCE_DIR) / "data/osm/monaco-20260710.osm.pbf";

// Running the script with this build's converter and, when given, the psql found in `pg_bin` and
// the temporary directory `tmpdir`.
RunOptions script_options(const std::string& pg_bin, const std::string& tmpdir) {
  RunOptions o;
  o.env["PATHORN_BUILD_DIR"] = fs::path(PATHORN_BIN).parent_path().string();
  if (!pg_bin.empty()) o.env["PG_BIN"] = pg_bin;
  if (!tmpdir.empty()) o.env["TMPDIR"] = tmpdir;
  return o;
}

// The script as script_options runs it. With `pid_file`, the script leads a process group of its
// own, as a shell starts a job, and its process id (the group's id) is written there before it
// starts.
ProcessResult load(const std::vector<std::string>& args, const std::string& pg_bin = "",
                   const std::string& tmpdir = "", const fs::path& pid_file = {}) {
  const RunOptions o = script_options(pg_bin, tmpdir);
  if (pid_file.empty()) return test_support::run_process(kScript.string(), args, o);
  std::vector<std::string> words = {
      "-w", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file.string(), kScript.string()};
  words.insert(words.end(), args.begin(), args.end());
  return test_support::run_process("/usr/bin/setsid", words, o);
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(LoadOsmScript, SystemDatabasesAreRefusedBeforeConverting) {
  const TempDir dir;
  for (const std::string name : {"postgres", "template0", "template1"}) {
    SCOPED_TRACE(name);
    const fs::path graph = dir.path() / "monaco.bin";
    const ProcessResult r = load({kMonaco.string(), "--db", name, "--graph", graph.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "load_osm: " + name + " is a system database of the cluster; choose another --db\n");
    EXPECT_FALSE(fs::exists(graph)) << "converted before refusing";
  }
}

// An extract that is not there, or is no file, is named with what it is before anything else.
TEST(LoadOsmScript, ExtractThatIsNoFileIsNamed) {
  const TempDir dir;
  const std::string missing = (dir.path() / "missing.osm.pbf").string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "load_osm: no extract at " + missing + "\n"},
      {dir.path().string(),
       "load_osm: " + dir.path().string() + " is a directory, not an extract\n"},
      {"/dev/null", "load_osm: /dev/null is not a regular file\n"},
  };
  for (const auto& [extract, err] : cases) {
    const ProcessResult r = load({extract, "--db", "unused"});
    EXPECT_EQ(r.status, 1) << extract;
    EXPECT_EQ(r.err, err);
  }
}

// --help prints the usage and the options to standard output; a command line the script does not
// take gets the usage line on standard error. Neither needs a server.
TEST(LoadOsmScript, HelpAndUsage) {
  const std::string usage = "usage: " + kScript.string() +
                            " EXTRACT.osm.pbf [--db NAME] [--connection CONNINFO] [--graph "
                            "OUTPUT.bin] [--country XX] [--restrictions pairs|triples|none]\n";
  for (const std::string help : {"--help", "-h"}) {
    const ProcessResult r = load({kMonaco.string(), help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(usage)) << r.out;
    for (const std::string option : {"--db NAME", "--connection CONNINFO", "--graph OUTPUT.bin",
                                     "--country XX", "--restrictions FORM", "-h, --help"}) {
      EXPECT_NE(r.out.find("\n  " + option + " "), std::string::npos) << option;
    }
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {kMonaco.string(), "--bogus"}, {kMonaco.string(), "--db"}}) {
    const ProcessResult r = load(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "load_osm: " + usage);
    EXPECT_EQ(r.out, "");
  }
}

class LoadOsmDatabase : public test_support::PgTest {
 protected:
  void TearDown() override {
    if (!IsSkipped()) drop();
    PgTest::TearDown();
  }

  // As the superuser: the test role may not end an autovacuum worker that looks at the tables
  // just loaded, and its DROP DATABASE ... WITH (FORCE) fails on one.
  void drop() {
    test_support::PgSession::superuser(settings())
        .query("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  bool exists() {
    auto c = velorin_routing::database::connect(db().connection());
    return velorin_routing::database::query_one(
               c, "SELECT count(*) FROM pg_database WHERE datname = $1", {name_})
               .get<std::int64_t>(0, 0) == 1;
  }

  // A psql that fails every call with an argument containing one of `steps` and runs the others.
  std::string failing_psql(const std::vector<std::string>& steps) {
    return psql_wrapper("fail", steps, "echo 'psql: the step fails here' >&2; exit 3");
  }

  // A psql that, for the call with an argument containing `step`, writes a line to the FIFO
  // `reached` and waits for a line on the FIFO `go` before it runs, so that the test can signal
  // the script at that point.
  std::string pausing_psql(const std::string& step, const fs::path& reached, const fs::path& go) {
    for (const fs::path& fifo : {reached, go}) {
      if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    return psql_wrapper(
        "pause", {step},
        "echo 1 > '" + reached.string() + "'; read -r _ < '" + go.string() + "'; break");
  }

  // A psql whose calls with an argument containing one of `steps` run `action` first (a shell
  // command in the loop over the arguments), then the real psql unless `action` exits.
  std::string psql_wrapper(const std::string& kind, const std::vector<std::string>& steps,
                           const std::string& action) {
    std::string pattern;
    for (const std::string& step : steps) pattern += (pattern.empty() ? "*'" : "|*'") + step + "'*";
    const char* real = std::getenv("PG_BIN");
    const fs::path bin =
        dir_.write(kind + "-" + std::to_string(++wrappers_) + "/psql",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do\n"
                   "  case $a in " +
                       pattern + ") " + action +
                       " ;; esac\n"
                       "done\n"
                       "exec '" +
                       std::string(real ? real : "/usr/lib/postgresql/15/bin") + "/psql' \"$@\"\n");
    fs::permissions(bin, fs::perms::owner_all);
    return bin.parent_path().string();
  }

  const std::string name_ = "pathorn_load_" + std::to_string(::getpid());
  TempDir dir_;
  int wrappers_ = 0;
};

TEST_F(LoadOsmDatabase, AFailedSetUpDropsTheDatabaseItCreated) {
  const std::vector<std::string> args = {kMonaco.string(), "--db", name_, "--country", "MC"};
  struct Case {
    std::vector<std::string> failing;
    std::string said;
    bool stays;
  };
  const Case cases[] = {
      // The database is said to be dropped only when it was.
      {{"CREATE EXTENSION", "DROP DATABASE"},
       " failed, and dropping the database failed too; it stays\n",
       true},
      {{"CREATE EXTENSION"}, " failed; the database is dropped again\n", false},
      {{"schema.sql"}, " failed; the database is dropped again\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing.back());
    drop();
    const ProcessResult r = load(args, failing_psql(c.failing));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("psql: the step fails here\npg_create_road_database: setting up " + name_ +
                         c.said),
              std::string::npos)
        << r.err;
    EXPECT_EQ(exists(), c.stays);
  }
  // The rerun starts clean.
  const ProcessResult clean = load(args);
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(test_support::line_with(clean.out, name_ + ": 7326 nodes, 11149 routing edges, "), "")
      << clean.out;
  // A database the script did not create in this run stays when the load fails.
  const ProcessResult failed_load = load(args, failing_psql({"load.sql"}));
  EXPECT_EQ(failed_load.status, 3);
  EXPECT_TRUE(exists());
}

// A graph file that is the extract being loaded, by any name, is refused by the converter: the
// script stops with its usage status before the database is made, and the extract stays.
TEST_F(LoadOsmDatabase, GraphOverTheExtractIsRefused) {
  const fs::path extract = dir_.write("extract.osm.pbf", test_support::read_file(kMonaco));
  fs::create_symlink(extract.filename(), dir_.path() / "link.bin");
  for (const fs::path& graph : {extract, dir_.path() / "link.bin"}) {
    SCOPED_TRACE(graph.filename().string());
    const ProcessResult r = load({extract.string(), "--db", name_, "--graph", graph.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("osm-convert: refusing to write the graph to " + graph.string() +
                         ": it is the input file " + extract.string() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test_support::read_file(extract), test_support::read_file(kMonaco));
    EXPECT_FALSE(exists());
  }
}

// A hang-up, Ctrl-C or `kill` while the script sets up the database it created drops that database
// (and the script's temporary directory goes) before the signal ends the script; a rerun then
// starts clean. A script killed outright leaves the database without tables: the rerun sets them
// up and loads.
TEST_F(LoadOsmDatabase, StoppedWhileSettingUpTheDatabase) {
  const std::vector<std::string> args = {kMonaco.string(), "--db", name_, "--country", "MC"};
  for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    const std::string n = std::to_string(signal);
    const fs::path tmp = dir_.path() / ("tmp-" + n);
    fs::create_directory(tmp);
    const fs::path reached = dir_.path() / ("reached-" + n);
    const fs::path pid_file = dir_.path() / ("pid-" + n);
    const std::string psql = pausing_psql("CREATE EXTENSION", reached, dir_.path() / ("go-" + n));
    // Each row starts without the database, whatever the one before left.
    drop();
    // Held open for reading and writing, so that neither side's open waits for the other.
    const int wake = ::open(reached.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(wake, 0);
    ProcessResult r;
    std::thread script([&] {
      r = load(args, psql, tmp.string(), pid_file);
      // A script that ended before the step wakes the test up with 0.
      (void)!::write(wake, "0\n", 2);
    });
    std::string line;
    for (char c = 0; c != '\n' && ::read(wake, &c, 1) == 1;) line += c;
    const bool reached_step = line == "1\n";
    if (reached_step) {
      ::kill(read_pid(pid_file), signal);
      std::ofstream(dir_.path() / ("go-" + n)) << "go\n";
    }
    script.join();
    ::close(wake);
    ASSERT_TRUE(reached_step) << "the script never reached the step: " << r.err;
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    if (signal == SIGKILL) {
      EXPECT_TRUE(exists());
      continue;
    }
    EXPECT_NE(r.err.find("pg_create_road_database: setting up " + name_ +
                         " was interrupted; the database is dropped again\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists());
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  const ProcessResult rerun = load(args);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("load_osm: " + name_ + " has no road-network tables; setting them up\n"),
            std::string::npos)
      << rerun.err;
  EXPECT_NE(test_support::line_with(rerun.out, name_ + ": 7326 nodes, 11149 routing edges, "), "")
      << rerun.out;
}

// A hang-up or `kill` sent to the script's whole process group (a closed terminal, `kill -- -PGID`)
// while the server is still creating the database: a psql that died of it would leave the creation
// running, to commit after the script had looked for the database to drop. A transaction that
// changes the template's comment holds a lock the creation waits for, until the test ends it after
// the signal.
TEST_F(LoadOsmDatabase, StoppedWhileTheServerCreatesTheDatabase) {
  const std::vector<std::string> args = {kMonaco.string(), "--db", name_};
  const auto watch = test_support::PgSession::superuser(settings());
  // The script's backends whose statement creates the database, and those of them waiting on a
  // lock.
  const auto creating = [&](const std::string& waiting) {
    return watch
               .query("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'CREATE DATABASE " +
                      name_ + " %'" + waiting)
               .at(0)
               .at(0) != "0";
  };
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    const fs::path pid_file = dir_.path() / ("group-" + std::to_string(signal));
    // Each row starts without the database, whatever the one before left.
    drop();
    const auto holder = test_support::PgSession::superuser(settings());
    holder.query("BEGIN");
    holder.query("COMMENT ON DATABASE template1 IS 'held'");
    std::atomic<bool> ended = false;
    ProcessResult r;
    std::thread script([&] {
      r = load(args, "", "", pid_file);
      ended = true;
    });
    bool waiting = false;
    while (!(waiting = creating(" AND wait_event_type = 'Lock'")) && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waiting) ::kill(-read_pid(pid_file), signal);
    holder.query("ROLLBACK");
    script.join();
    ASSERT_TRUE(waiting) << "the script never began the creation: " << r.err;
    // Whatever still works on the creation is done before the test looks.
    while (creating("")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    EXPECT_NE(r.err.find("pg_create_road_database: setting up " + name_ +
                         " was interrupted; the database is dropped again\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists());
  }
}

// The script on the test cluster as on a user's own server: the cluster's settings out of the
// environment, libpq's PGHOST, PGPORT, PGUSER and PGPASSWORD (or --connection) naming an ordinary
// role made for the case. What the role may not do ends the run with status 1 and the statements
// an administrator must run; a database the script made is dropped again; the role's password
// shows nowhere in the output.
class LoadOsmServer : public LoadOsmDatabase {
 protected:
  void TearDown() override {
    if (!IsSkipped()) {
      drop();
      const auto super = test_support::PgSession::superuser(settings());
      for (const std::string& role : roles_) super.query("DROP ROLE IF EXISTS " + role);
    }
    LoadOsmDatabase::TearDown();
  }

  // A login role with `attributes` ("CREATEDB", or "" for none) and a password of its own.
  std::string make_role(const std::string& attributes) {
    const std::string role = name_ + "_r" + std::to_string(roles_.size());
    test_support::PgSession::superuser(settings())
        .query("CREATE ROLE " + role + " LOGIN " + attributes + " PASSWORD '" + password(role) +
               "'");
    roles_.push_back(role);
    return role;
  }

  static std::string password(const std::string& role) { return "secret_of_" + role; }

  // The script as `role`, the cluster's settings removed, the server named by libpq's environment
  // (and by `connection`, when given, with PGUSER unset), PGDATABASE set to `database`.
  ProcessResult load_as(const std::string& role, std::vector<std::string> args,
                        const std::string& connection = "",
                        const std::string& database = "postgres") {
    RunOptions o = script_options("", tmp_.path().string());
    for (const char* v : {"HOST", "PORT", "SOCKET_DIR", "USER", "PASSWORD", "DB", "SUPERUSER",
                          "SUPERUSER_PASSWORD"}) {
      o.env[std::string("PATHORN_TEST_PG_") + v] = std::nullopt;
    }
    o.env["PGHOST"] = settings().host;
    o.env["PGPORT"] = std::to_string(settings().port);
    o.env["PGUSER"] = role;
    o.env["PGPASSWORD"] = password(role);
    o.env["PGDATABASE"] = database;  // unless --db names another
    if (!connection.empty()) {
      o.env["PGUSER"] = std::nullopt;
      args.insert(args.end(), {"--connection", connection});
    }
    return test_support::run_process(kScript.string(), args, o);
  }

  std::vector<std::string> roles_;
  TempDir tmp_;
};

TEST_F(LoadOsmServer, WhatTheRoleMayDo) {
  const fs::path graph = dir_.path() / "monaco.bin";
  const std::vector<std::string> args = {kMonaco.string(), "--db", name_, "--graph",
                                         graph.string()};
  const std::string loaded = name_ + ": 7326 nodes, 11149 routing edges, ";
  // Texts with {db} for the database and {role} for the case's role.
  const std::string admin_creates =
      "An administrator can create database {db} with PostGIS for {role}, in psql as a "
      "superuser:\n  CREATE DATABASE {db} OWNER {role};\n  \\c {db}\n  CREATE EXTENSION "
      "postgis;\nThen run this again; it sets up the tables.\n";
  const std::string admin_adds_postgis =
      ". An administrator must run, in psql as a superuser connected to {db}:\n  CREATE "
      "EXTENSION postgis;\nThen run this again; it sets up the tables.\n";
  enum class Database { none, owned, others };  // owned by the role, or by the superuser
  struct Case {
    std::string title;
    std::string attributes;
    Database database;
    bool postgis;  // in the database before the run
    int status;
    std::string said;  // a part of standard error
    bool converted;    // the graph file is written
    bool exists;       // the database is there afterwards
  };
  const Case cases[] = {
      {"may create databases but not PostGIS", "CREATEDB", Database::none, false, 1,
       "pg_create_road_database: setting up {db} failed; the database is dropped again\n"
       "load_osm: role {role} may not create the extension postgis.\n" +
           admin_creates,
       true, false},
      {"may not create databases", "", Database::none, false, 1,
       "load_osm: database {db} does not exist, and role {role} may not create databases.\n" +
           admin_creates,
       false, false},
      {"owns a database with PostGIS", "", Database::owned, true, 0,
       "load_osm: {db} has no road-network tables; setting them up\n", true, true},
      {"owns a database without PostGIS", "", Database::owned, false, 1,
       "load_osm: role {role} may not create the extension postgis in database {db}" +
           admin_adds_postgis,
       true, true},
      {"may not create PostGIS in another's database", "", Database::others, false, 1,
       "load_osm: database {db} has no PostGIS, and role {role} may not create extensions in "
       "it" +
           admin_adds_postgis,
       false, true},
      {"may not create tables in another's database", "", Database::others, true, 1,
       "load_osm: role {role} may not create the tables in the schema public of database {db}. "
       "Its owner or a superuser must run, in psql connected to {db}:\n  GRANT CREATE ON SCHEMA "
       "public TO {role};\nThen run this again.\n",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    drop();
    fs::remove(graph);
    const std::string role = make_role(c.attributes);
    if (c.database != Database::none) {
      test_support::PgSession::superuser(settings())
          .query("CREATE DATABASE " + name_ +
                 (c.database == Database::owned ? " OWNER " + role : ""));
    }
    if (c.postgis) {
      test_support::PgSession(settings(), settings().superuser, settings().superuser_password,
                              name_)
          .query("CREATE EXTENSION postgis");
    }
    const ProcessResult r = load_as(role, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string said = std::regex_replace(
        std::regex_replace(c.said, std::regex("\\{db\\}"), name_), std::regex("\\{role\\}"), role);
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_EQ(test_support::line_with(r.out, loaded) != "", c.status == 0) << r.out;
    EXPECT_EQ(fs::exists(graph), c.converted);
    EXPECT_EQ(exists(), c.exists);
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(text.find(password(role)), std::string::npos) << text;
    }
    if (c.status != 0) continue;
    // A second load through a connection string, the database from PGDATABASE, replaces the rows
    // of the first.
    const std::string connection =
        "host=" + settings().host + " port=" + std::to_string(settings().port) + " user=" + role;
    const ProcessResult again =
        load_as(role, {kMonaco.string(), "--graph", graph.string()}, connection, name_);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(test_support::line_with(again.out, loaded), "") << again.out;
    EXPECT_EQ(again.err.find("setting them up"), std::string::npos) << again.err;
  }
}

// A connection string is a command-line word that every user of the machine can read: one that
// holds a password, or names the database that --db names, is refused before anything is done,
// without showing it.
TEST_F(LoadOsmServer, ConnectionStringsWithAPasswordOrADatabaseAreRefused) {
  const std::string role = make_role("CREATEDB");
  const fs::path graph = dir_.path() / "monaco.bin";
  const std::vector<std::string> args = {kMonaco.string(), "--db", name_, "--graph",
                                         graph.string()};
  struct Case {
    std::string connection;
    std::string err;
  };
  const std::string at = "host=" + settings().host + " port=" + std::to_string(settings().port);
  const Case cases[] = {
      {at + " password=" + password(role),
       "load_osm: --connection holds a password; give it through PGPASSWORD or ~/.pgpass "
       "instead\n"},
      {"password = '" + password(role) + "' " + at,
       "load_osm: --connection holds a password; give it through PGPASSWORD or ~/.pgpass "
       "instead\n"},
      {at + " dbname=" + name_,
       "load_osm: --connection names a database (dbname); give it with --db instead\n"},
      {"postgresql://" + role + ":" + password(role) + "@" + settings().host + "/",
       "load_osm: --connection takes keyword=value pairs (host=... port=... user=...), not a "
       "URI\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ProcessResult r = load_as(role, args, c.connection);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(graph));
    EXPECT_FALSE(exists());
  }
}

}  // namespace
