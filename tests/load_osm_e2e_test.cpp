// scripts/load_osm.sh against the test cluster: the names it refuses before converting, the
// database it creates and drops again when its set-up fails (and only that one), and the same
// server reached as a user reaches their own, through libpq's environment and connection strings
// with ordinary roles.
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

// Running the script as `o` says, with this build's converter and, when given, the psql found in
// `pg_bin` and the temporary directory `tmpdir`.
RunOptions script_options(const std::string& pg_bin, const std::string& tmpdir, RunOptions o = {}) {
  o.env["PATHORN_BUILD_DIR"] = fs::path(PATHORN_BIN).parent_path().string();
  if (!pg_bin.empty()) o.env["PG_BIN"] = pg_bin;
  if (!tmpdir.empty()) o.env["TMPDIR"] = tmpdir;
  return o;
}

// The script as script_options runs it. With `pid_file`, the script leads a process group of its
// own, as a shell starts a job, and its process id (the group's id) is written there before it
// starts.
ProcessResult load(const std::vector<std::string>& args, const std::string& pg_bin = "",
                   const std::string& tmpdir = "", const fs::path& pid_file = {},
                   const RunOptions& base = {}) {
  const RunOptions o = script_options(pg_bin, tmpdir, base);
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
  // `reached` and waits for a line on the FIFO `go` before it runs (or, `then_fail`, fails), so
  // that the test can act on the script at that point.
  std::string pausing_psql(const std::string& step, const fs::path& reached, const fs::path& go,
                           bool then_fail = false) {
    for (const fs::path& fifo : {reached, go}) {
      if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    return psql_wrapper("pause", {step},
                        "echo 1 > '" + reached.string() + "'; read -r _ < '" + go.string() + "'; " +
                            (then_fail ? "echo 'psql: the step fails here' >&2; exit 3" : "break"));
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
      // The database is said to be dropped only when it was, and how to remove it when not.
      {{"CREATE EXTENSION", "DROP DATABASE"},
       " failed, and dropping the database failed too; it stays. A superuser (or its owner, once "
       "its other sessions have ended) removes it in psql with:\n  DROP DATABASE " +
           name_ + " WITH (FORCE);\n",
       true},
      {{"CREATE EXTENSION"}, " failed; the database is dropped again\n", false},
      {{"schema.sql"}, " failed; the database is dropped again\n", false},
      // Refused the right to end the sessions in it (an autovacuum worker, for a role that is no
      // superuser): a plain drop ends the workers itself.
      {{"CREATE EXTENSION", "WITH (FORCE)"}, " failed; the database is dropped again\n", false},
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

// A database that the script did not create, and that has no road-network tables: one that holds
// something of its own under the schema's names, where the tables would go, is refused before
// converting, with those names; a set-up that fails there for another reason says so. Neither is
// advised to be dropped, and what the database held stays.
TEST_F(LoadOsmDatabase, ADatabaseItDidNotCreateIsNeverAdvisedDropped) {
  const fs::path graph = dir_.path() / "monaco.bin";
  const std::vector<std::string> args = {kMonaco.string(), "--db", name_, "--graph",
                                         graph.string()};
  struct Case {
    std::string title;
    std::vector<std::string> own;      // statements of the database's owner before the run
    std::string kept;                  // its table whose row must stay
    std::vector<std::string> failing;  // psql steps that fail
    std::string said;                  // the end of standard error
    bool converted;
  };
  const std::string would_go = ", where the road-network tables would go; choose another --db\n";
  const Case cases[] = {
      {"a table of its own",
       {"CREATE TABLE addresses (street text)", "INSERT INTO addresses VALUES ('Main Street')"},
       "addresses",
       {},
       "load_osm: database " + name_ + " already has addresses in its schema public" + would_go,
       false},
      {"an index and a type of its own",
       {"CREATE TABLE places (street text)", "INSERT INTO places VALUES ('Main Street')",
        "CREATE INDEX nodes_geometry_idx ON places (street)", "CREATE TYPE way_nodes AS (a int)"},
       "places",
       {},
       "load_osm: database " + name_ +
           " already has nodes_geometry_idx, way_nodes in its schema public" + would_go,
       false},
      {"a set-up that fails",
       {},
       "",
       {"schema.sql"},
       "load_osm: setting up the tables in " + name_ + " failed\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    drop();
    fs::remove(graph);
    test_support::PgSession::superuser(settings())
        .query("CREATE DATABASE " + name_ + " OWNER " + settings().user);
    test_support::PgSession(settings(), settings().superuser, settings().superuser_password, name_)
        .query("CREATE EXTENSION postgis");
    const test_support::PgSession owner(settings(), settings().user, settings().password, name_);
    for (const std::string& statement : c.own) owner.query(statement);
    const ProcessResult r = load(args, c.failing.empty() ? "" : failing_psql(c.failing));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.said)) << r.err;
    EXPECT_EQ(r.err.find("DROP"), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(graph), c.converted);
    EXPECT_TRUE(exists());
    if (!c.kept.empty()) {
      EXPECT_EQ(owner.query("SELECT street FROM " + c.kept), test_support::Rows{{"Main Street"}});
    }
  }
}

// On the throwaway cluster the database is --db, else pathorn_osm: a PGDATABASE left in the
// environment, meant for another server, does not choose it. The set-up fails, so that the
// database made goes again.
TEST_F(LoadOsmDatabase, PgdatabaseDoesNotChooseTheClusterDatabase) {
  const auto super = test_support::PgSession::superuser(settings());
  const std::string made = "SELECT count(*) FROM pg_database WHERE datname = 'pathorn_osm'";
  ASSERT_EQ(super.query(made).at(0).at(0), "0") << "the cluster has a pathorn_osm of its own";
  RunOptions o;
  o.env["PGDATABASE"] = name_;
  const ProcessResult r =
      load({kMonaco.string(), "--country", "MC"}, failing_psql({"CREATE EXTENSION"}), "", {}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pg_create_road_database: setting up pathorn_osm failed; the database is "
                       "dropped again\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists());
  EXPECT_EQ(super.query(made).at(0).at(0), "0");
}

// `load_osm.sh ... | head -1`: a reader of standard output that has gone has seen what it wanted.
// The script ends with its own status, quietly, after its help as after a complete load.
TEST_F(LoadOsmDatabase, AReaderThatHasGoneIsNoFailure) {
  RunOptions o;
  o.output_unread = true;
  drop();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kMonaco.string(), "--help"}, {kMonaco.string(), "--db", name_}}) {
    SCOPED_TRACE(args.back());
    const ProcessResult r = load(args, "", "", {}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(test_support::PgSession(settings(), settings().user, settings().password, name_)
                .query("SELECT count(*) FROM nodes")
                .at(0)
                .at(0),
            "7326");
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
  // (and by `connection`, when given, with PGUSER unset), PGDATABASE set to `database`; then the
  // variables of `env` set or removed.
  ProcessResult load_as(const std::string& role, std::vector<std::string> args,
                        const std::string& connection = "",
                        const std::string& database = "postgres", const std::string& pg_bin = "",
                        const std::map<std::string, std::optional<std::string>>& env = {}) {
    RunOptions o = script_options(pg_bin, tmp_.path().string());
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
    for (const auto& [name, value] : env) o.env[name] = value;
    return test_support::run_process(kScript.string(), args, o);
  }

  // A psql that first appends to `log` the command line of every process of the machine, one a
  // line, and the service file that it is given (its mode, then its lines), then runs.
  std::string recording_psql(const fs::path& log) {
    const char* real = std::getenv("PG_BIN");
    const fs::path bin = dir_.write(
        "recording/psql",
        "#!/bin/bash\n"
        "{\n"
        "  for f in /proc/[0-9]*/cmdline; do\n"
        "    line=''; while IFS= read -r -d '' w; do line+=\"$w \"; done < \"$f\"; echo \"$line\"\n"
        "  done 2>/dev/null\n"
        "  if [ -n \"$PGSERVICEFILE\" ]; then\n"
        "    stat -c 'service file mode %a' \"$PGSERVICEFILE\"; cat \"$PGSERVICEFILE\"\n"
        "  fi\n"
        "} >> '" +
            log.string() +
            "'\n"
            "exec '" +
            std::string(real ? real : "/usr/lib/postgresql/15/bin") + "/psql' \"$@\"\n");
    fs::permissions(bin, fs::perms::owner_all);
    return bin.parent_path().string();
  }

  // A database owned by `role` (or the superuser) with PostGIS, as the superuser makes it.
  void make_database(const std::string& role) {
    test_support::PgSession::superuser(settings())
        .query("CREATE DATABASE " + name_ + (role.empty() ? "" : " OWNER " + role));
    as_superuser_in_database("CREATE EXTENSION postgis");
  }

  test_support::Rows as_superuser_in_database(const std::string& sql) {
    return test_support::PgSession(settings(), settings().superuser, settings().superuser_password,
                                   name_)
        .query(sql);
  }

  std::vector<std::string> roles_;
  TempDir tmp_;
};

// Replaces {db} with the test's database and {role} with `role` in `text`.
std::string with_names(const std::string& text, const std::string& db, const std::string& role) {
  return std::regex_replace(std::regex_replace(text, std::regex("\\{db\\}"), db),
                            std::regex("\\{role\\}"), role);
}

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
  const std::string no_postgis =
      "load_osm: database {db} has no PostGIS, and role {role} may not create extensions in it" +
      admin_adds_postgis;
  const std::string setting_up = "load_osm: {db} has no road-network tables; setting them up\n";
  enum class Database { none, owned, others };  // owned by the role, or by the superuser
  struct Case {
    std::string title;
    std::string attributes;
    Database database;
    bool postgis;       // in the database before the run
    std::string grant;  // a superuser's statement in the database before the run
    int status;
    std::string said;    // a part of standard error
    bool converted;      // the graph file is written
    bool exists;         // the database is there afterwards
    std::string schema;  // where the tables are after a load
  };
  const Case cases[] = {
      {"may create databases but not PostGIS", "CREATEDB", Database::none, false, "", 1,
       "load_osm: database {db} does not exist, and role {role} may not create the extension "
       "postgis in it.\n" +
           admin_creates,
       false, false, ""},
      {"may not create databases", "", Database::none, false, "", 1,
       "load_osm: database {db} does not exist, and role {role} may not create databases.\n" +
           admin_creates,
       false, false, ""},
      {"is a superuser without CREATEDB", "SUPERUSER", Database::none, false, "", 0, "", true, true,
       "public"},
      {"owns a database with PostGIS", "", Database::owned, true, "", 0, setting_up, true, true,
       "public"},
      // PostgreSQL's recommended pattern: search_path "$user", public.
      {"owns a database with PostGIS and a schema of its own", "", Database::owned, true,
       "CREATE SCHEMA {role} AUTHORIZATION {role}", 0, setting_up, true, true, "{role}"},
      {"owns a database without PostGIS", "", Database::owned, false, "", 1, no_postgis, false,
       true, ""},
      {"may not create PostGIS in another's database", "", Database::others, false, "", 1,
       no_postgis, false, true, ""},
      {"may create tables in public, but not PostGIS, in another's database", "", Database::others,
       false, "GRANT CREATE ON SCHEMA public TO {role}", 1, no_postgis, false, true, ""},
      {"may not create tables in another's database", "", Database::others, true, "", 1,
       "load_osm: role {role} may not create the tables in the schema public of database {db}. "
       "Its owner or a superuser must run, in psql connected to {db}:\n  GRANT CREATE ON SCHEMA "
       "public TO {role};\nThen run this again.\n",
       false, true, ""},
      {"may create tables in a schema of its own in another's database", "", Database::others, true,
       "CREATE SCHEMA {role} AUTHORIZATION {role}", 0, setting_up, true, true, "{role}"},
      {"may not connect to another's database", "", Database::others, true,
       "REVOKE CONNECT ON DATABASE {db} FROM PUBLIC", 1,
       "load_osm: cannot connect to database {db} (the server from libpq's environment or "
       "--connection; the password from PGPASSWORD or ~/.pgpass)\n",
       false, true, ""},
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
    if (c.postgis) as_superuser_in_database("CREATE EXTENSION postgis");
    if (!c.grant.empty()) as_superuser_in_database(with_names(c.grant, name_, role));
    const ProcessResult r = load_as(role, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(with_names(c.said, name_, role)), std::string::npos) << r.err;
    EXPECT_EQ(test_support::line_with(r.out, loaded) != "", c.status == 0) << r.out;
    EXPECT_EQ(fs::exists(graph), c.converted);
    EXPECT_EQ(exists(), c.exists);
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(text.find(password(role)), std::string::npos) << text;
    }
    if (c.status != 0) continue;
    EXPECT_EQ(as_superuser_in_database("SELECT string_agg(relnamespace::regnamespace::text, ' ') "
                                       "FROM pg_class WHERE relname = 'nodes'"),
              test_support::Rows{{with_names(c.schema, name_, role)}});
    // A second load through a connection string, the database from PGDATABASE, finds the tables
    // where the first put them and replaces their rows.
    const std::string connection =
        "host=" + settings().host + " port=" + std::to_string(settings().port) + " user=" + role;
    const ProcessResult again =
        load_as(role, {kMonaco.string(), "--graph", graph.string()}, connection, name_);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(test_support::line_with(again.out, loaded), "") << again.out;
    EXPECT_EQ(again.err.find("setting them up"), std::string::npos) << again.err;
  }
}

// A connection string is read as libpq reads it, and reaches psql on no command line, where every
// user of the machine can read it: every process's command line is recorded whenever psql starts.
// One that holds a password, or that libpq cannot read, is refused before anything is done,
// without showing it; so is one that names the database that --db names. The others reach the
// server, their settings taking precedence over a service's, and a service's over the
// environment's; the password never shows, and the service file that psql gets is its owner's
// alone.
TEST_F(LoadOsmServer, ConnectionStrings) {
  const std::string role = make_role("");
  make_database(role);
  const fs::path graph = dir_.path() / "monaco.bin";
  const std::vector<std::string> args = {kMonaco.string(), "--db", name_, "--graph",
                                         graph.string()};
  const std::string host = settings().host, port = std::to_string(settings().port);
  const std::string secret = "SECRET_" + std::to_string(::getpid());
  // A setting that marks the string of the case wherever it shows up.
  const std::string mark = "mark_" + std::to_string(::getpid());
  const fs::path services = dir_.write(
      "pg_service.conf", "[wrong_port]\nhost=" + host + "\nport=1\nuser=" + role +
                             "\npassword=" + password(role) + "\n[right]\nhost=" + host +
                             "\nport=" + port + "\nuser=" + role + "\n[client_key]\nhost=" + host +
                             "\nsslpassword=" + secret + "\n");
  fs::permissions(services, fs::perms::owner_read | fs::perms::owner_write);
  using Env = std::map<std::string, std::optional<std::string>>;
  // The environment's port is wrong: the string's or the service's must take its place. libpq's
  // own message about a service is compared in English.
  const Env wrong_port = {{"PGPORT", "1"}, {"PGSERVICEFILE", services.string()}, {"LC_ALL", "C"}};
  Env service_password = wrong_port;
  service_password["PGPASSWORD"] = std::nullopt;
  Env service_over_environment = wrong_port;
  service_over_environment.insert({{"PGSERVICE", "right"}, {"PGUSER", "nobody_" + mark}});
  const std::string password_refused =
      "load_osm: --connection holds a password; give it through PGPASSWORD or ~/.pgpass instead\n";
  const std::string unreadable =
      "load_osm: --connection is no connection string that libpq reads (keyword=value pairs, or "
      "a postgresql:// URI); it is not shown here\n";
  const std::string names_database =
      "load_osm: --connection names a database (dbname); give it with --db instead\n";
  struct Case {
    std::string connection;
    Env env;
    std::string refused;  // standard error of a refusal; empty: the load is done
  };
  const Case cases[] = {
      {"host=" + host + " port=" + port + " password=" + secret, wrong_port, password_refused},
      {"password = '" + secret + "' host=" + host, wrong_port, password_refused},
      {"host='" + host + "'password=" + secret + " port=" + port + " user=" + role, wrong_port,
       password_refused},
      {"postgresql://" + role + ":" + secret + "@" + host + ":" + port, wrong_port,
       password_refused},
      {"postgres://" + host + ":" + port + "?user=" + role + "&password=" + secret, wrong_port,
       password_refused},
      {"host=" + host + " sslpassword=" + secret, wrong_port,
       "load_osm: --connection holds a password (sslpassword); give it and the other settings in "
       "a service file of your own (PGSERVICE) instead\n"},
      {" postgresql://" + role + ":" + secret + "@" + host, wrong_port, unreadable},
      {"POSTGRESQL://" + role + ":" + secret + "@" + host, wrong_port, unreadable},
      {"host=" + host + " PASSWORD=" + secret, wrong_port, unreadable},
      {"host=" + host + " port=" + port + " dbname=" + name_, wrong_port, names_database},
      {"postgresql://" + host + ":" + port + "/" + name_, wrong_port, names_database},
      {"service=nowhere port=" + port, wrong_port,
       "load_osm: definition of service \"nowhere\" not found\n"},
      {"service=client_key port=" + port, wrong_port,
       "load_osm: the service client_key holds a password (sslpassword), which cannot be passed "
       "on beside --connection; give the other settings in that service too\n"},
      {"host=" + host + " port=" + port + " user=" + role + " application_name=" + mark, wrong_port,
       ""},
      {"host = '" + host + "' port='" + port + "'user=" + role + " application_name='" + mark + "'",
       wrong_port, ""},
      {"postgresql://" + role + "@" + host + ":" + port + "/?application_name=" + mark, wrong_port,
       ""},
      {"postgres://" + role + "@" + host + ":" + port + "?application_name=" + mark, wrong_port,
       ""},
      {"service=wrong_port port=" + port + " application_name=" + mark, service_password, ""},
      {"application_name=" + mark, service_over_environment, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    fs::remove(graph);
    const fs::path log = dir_.path() / ("processes-" + std::to_string(++n));
    const ProcessResult r =
        load_as(role, args, c.connection, "postgres", recording_psql(log), c.env);
    const std::string processes = fs::exists(log) ? test_support::read_file(log) : "";
    for (const std::string& text : {r.out, r.err, processes}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(text.find(password(role)), std::string::npos) << text;
    }
    if (!c.refused.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.refused);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(processes, "") << "psql ran";
      EXPECT_FALSE(fs::exists(graph));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test_support::line_with(r.out, name_ + ": 7326 nodes, 11149 routing edges, "), "")
        << r.out;
    // The string stands on the script's own command line, where the user put it, and nowhere
    // else.
    std::istringstream lines(processes);
    int service_files = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(mark) != std::string::npos &&
          line.find(kScript.string()) == std::string::npos &&
          !line.starts_with("application_name=")) {
        ADD_FAILURE() << "a command line with the connection string: " << line;
      }
      if (line.starts_with("service file mode ")) {
        EXPECT_EQ(line, "service file mode 600");
        ++service_files;
      }
    }
    EXPECT_GT(service_files, 0);
  }
}

// Database names that are SQL words are quoted as identifiers in every statement and in the
// advice: a whole load into one, and the advice for another that a role may not create.
TEST_F(LoadOsmServer, DatabaseNamesThatAreSqlWords) {
  const auto super = test_support::PgSession::superuser(settings());
  super.query("DROP DATABASE IF EXISTS \"select\" WITH (FORCE)");
  const ProcessResult loaded = load({kMonaco.string(), "--db", "select"});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(test_support::line_with(loaded.out, "select: 7326 nodes, 11149 routing edges, "), "")
      << loaded.out;
  super.query("DROP DATABASE IF EXISTS \"select\" WITH (FORCE)");

  const std::string role = make_role("");
  const ProcessResult advised = load_as(role, {kMonaco.string(), "--db", "user"});
  EXPECT_EQ(advised.status, 1);
  EXPECT_EQ(advised.err,
            "load_osm: database user does not exist, and role " + role +
                " may not create databases.\nAn administrator can create database user with "
                "PostGIS for " +
                role + ", in psql as a superuser:\n  CREATE DATABASE \"user\" OWNER " + role +
                ";\n  \\c \"user\"\n  CREATE EXTENSION postgis;\nThen run this again; it sets up "
                "the tables.\n");
}

// The database that the script made is dropped again after a failed set-up, also with another
// session in it: the superuser of the throwaway cluster ends that session. A role that is no
// superuser may not end another role's session: the script then says that the database stays
// and how to remove it. The session comes in while the script stands at its PostGIS step.
TEST_F(LoadOsmServer, ADatabaseItMadeIsDroppedWithSessionsInIt) {
  const std::string creator = make_role("CREATEDB");
  // It makes the database for the cluster's test role, as the superuser does.
  test_support::PgSession::superuser(settings())
      .query("GRANT " + settings().user + " TO " + creator);
  const std::string other = make_role("");
  struct Case {
    std::string title;
    std::string admin, admin_password;  // who creates and drops the database
    std::string session, session_password;
    std::string said;
    bool stays;
  };
  const Case cases[] = {
      {"the superuser drops it", settings().superuser, settings().superuser_password,
       settings().user, settings().password, "; the database is dropped again\n", false},
      {"a role that is no superuser may not", creator, password(creator), other, password(other),
       ", and dropping the database failed too; it stays. A superuser (or its owner, once its "
       "other sessions have ended) removes it in psql with:\n  DROP DATABASE " +
           name_ + " WITH (FORCE);\n",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    drop();
    const std::string k = std::to_string(++n);
    const fs::path reached = dir_.path() / ("reached-" + k), go = dir_.path() / ("go-" + k);
    const std::string psql = pausing_psql("CREATE EXTENSION", reached, go, true);
    RunOptions o;
    o.env["PATHORN_TEST_PG_SUPERUSER"] = c.admin;
    o.env["PATHORN_TEST_PG_SUPERUSER_PASSWORD"] = c.admin_password;
    // Held open for reading and writing, so that neither side's open waits for the other.
    const int wake = ::open(reached.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(wake, 0);
    ProcessResult r;
    std::thread script([&] {
      r = load({kMonaco.string(), "--db", name_}, psql, "", {}, o);
      // A script that ended before the step wakes the test up with 0.
      (void)!::write(wake, "0\n", 2);
    });
    std::string line;
    for (char ch = 0; ch != '\n' && ::read(wake, &ch, 1) == 1;) line += ch;
    std::optional<test_support::PgSession> session;
    if (line == "1\n") session.emplace(settings(), c.session, c.session_password, name_);
    std::ofstream(go) << "go\n";
    script.join();
    ::close(wake);
    ASSERT_TRUE(session) << "the script never reached the step: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pg_create_road_database: setting up " + name_ + " failed" + c.said),
              std::string::npos)
        << r.err;
    EXPECT_EQ(exists(), c.stays);
    // The session went with the database.
    if (!exists()) session->wait_until_ended();
  }
}

}  // namespace
