// scripts/load_osm.sh against the test cluster: the names it refuses before converting, and the
// database it creates and drops again when its set-up fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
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

// The script with this build's converter and, when `pg_bin` is given, the psql found there.
ProcessResult load(const std::vector<std::string>& args, const std::string& pg_bin = "") {
  RunOptions o;
  o.env["PATHORN_BUILD_DIR"] = fs::path(PATHORN_BIN).parent_path().string();
  if (!pg_bin.empty()) o.env["PG_BIN"] = pg_bin;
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
    const char* real = std::getenv("PG_BIN");
    const fs::path bin =
        dir_.write("fail-" + std::to_string(++wrappers_) + "/psql",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do\n"
                   "  case $a in *'" +
                       step +
                       "'*) echo 'psql: the step fails here' >&2; exit 3 ;; esac\n"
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
  for (const std::string step : {"CREATE EXTENSION postgis", "schema.sql"}) {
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

}  // namespace
