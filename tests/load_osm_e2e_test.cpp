// scripts/load_osm.sh against the test cluster: the names it refuses before converting, and the
// database it creates and drops again when its set-up fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// The script with this build's converter and, when given, the psql found in `pg_bin` and the
// temporary directory `tmpdir`.
ProcessResult load(const std::vector<std::string>& args, const std::string& pg_bin = "",
                   const std::string& tmpdir = "") {
  RunOptions o;
  o.env["PATHORN_BUILD_DIR"] = fs::path(PATHORN_BIN).parent_path().string();
  if (!pg_bin.empty()) o.env["PG_BIN"] = pg_bin;
  if (!tmpdir.empty()) o.env["TMPDIR"] = tmpdir;
  return test_support::run_process(kScript.string(), args, o);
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

class LoadOsmDatabase : public test_support::PgTest {
 protected:
  void TearDown() override {
    if (!IsSkipped()) db().exec({"DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"});
    PgTest::TearDown();
  }

  bool exists() {
    auto c = velorin_routing::database::connect(db().connection());
    return velorin_routing::database::query_one(
               c, "SELECT count(*) FROM pg_database WHERE datname = $1", {name_})
               .get<std::int64_t>(0, 0) == 1;
  }

  // A psql that fails every call with an argument containing `step` and runs the others.
  std::string failing_psql(const std::string& step) {
    return psql_wrapper("fail", step, "echo 'psql: the step fails here' >&2; exit 3");
  }

  // A psql that, for the call with an argument containing `step`, writes the script's process id
  // to the FIFO `reached` and waits for a line on the FIFO `go` before it runs, so that the test
  // can signal the script at that point.
  std::string pausing_psql(const std::string& step, const fs::path& reached, const fs::path& go) {
    for (const fs::path& fifo : {reached, go}) {
      if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    return psql_wrapper(
        "pause", step,
        "echo $PPID > '" + reached.string() + "'; read -r _ < '" + go.string() + "'; break");
  }

  // A psql whose calls with an argument containing `step` run `action` first (a shell command in
  // the loop over the arguments), then the real psql unless `action` exits.
  std::string psql_wrapper(const std::string& kind, const std::string& step,
                           const std::string& action) {
    const char* real = std::getenv("PG_BIN");
    const fs::path bin =
        dir_.write(kind + "-" + std::to_string(++wrappers_) + "/psql",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do\n"
                   "  case $a in *'" +
                       step + "'*) " + action +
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
  for (const std::string step : {"CREATE EXTENSION", "schema.sql"}) {
    SCOPED_TRACE(step);
    const ProcessResult r = load(args, failing_psql(step));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("psql: the step fails here\npg_create_road_database: setting up " + name_ +
                         " failed; the database is dropped again\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists());
  }
  // The rerun starts clean.
  const ProcessResult clean = load(args);
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(test_support::line_with(clean.out, name_ + ": 7326 nodes, 11149 routing edges, "), "")
      << clean.out;
  // A database the script did not create in this run stays when the load fails.
  const ProcessResult failed_load = load(args, failing_psql("load.sql"));
  EXPECT_EQ(failed_load.status, 3);
  EXPECT_TRUE(exists());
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
    const std::string psql = pausing_psql("CREATE EXTENSION", reached, dir_.path() / ("go-" + n));
    // Each row starts without the database, whatever the one before left.
    db().exec({"DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"});
    // Held open for reading and writing, so that neither side's open waits for the other.
    const int wake = ::open(reached.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(wake, 0);
    ProcessResult r;
    std::thread script([&] {
      r = load(args, psql, tmp.string());
      // A script that ended before the step wakes the test up with process id 0.
      (void)!::write(wake, "0\n", 2);
    });
    std::string line;
    for (char c = 0; c != '\n' && ::read(wake, &c, 1) == 1;) line += c;
    const pid_t pid = std::atoi(line.c_str());
    if (pid > 0) {
      ::kill(pid, signal);
      std::ofstream(dir_.path() / ("go-" + n)) << "go\n";
    }
    script.join();
    ::close(wake);
    ASSERT_GT(pid, 0) << "the script never reached the step: " << r.err;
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

}  // namespace
