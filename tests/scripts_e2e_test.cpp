// The scripts that a user runs (the demo, the test run, the package installation, the benchmarks
// and the fuzz run): -h and --help print the script's header comment, which says what it does
// and takes, and end with status 0 before anything is installed, built or started, also when the
// reader of the help has gone; an option or an argument that the script does not take is refused
// on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::RunOptions;

TEST(Scripts, HelpBeforeAnyWork) {
  // A PATH with bash and the programs that the help needs: a script that went to work anyway would
  // stop at its first step instead of installing, building or starting anything.
  const test_support::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  for (const char* program : {"bash", "dirname", "cat", "sed"}) {
    for (const char* in : {"/usr/bin/", "/bin/"}) {
      if (fs::exists(fs::path(in) / program)) {
        fs::create_symlink(fs::path(in) / program, bin / program);
        break;
      }
    }
  }
  RunOptions o;
  o.env["PATH"] = bin.string();
  RunOptions unread = o;
  unread.output_unread = true;
  struct Case {
    std::string name;
    std::vector<std::string> too_many;  // more arguments than the script takes
  };
  const Case cases[] = {
      {"scripts/demo.sh", {"now"}},
      {"scripts/test.sh", {"now"}},
      {"scripts/install-deps.sh", {"now"}},
      {"bench/analyse_db_bench.sh", {"5", "5"}},
      {"bench/calculate_bench.sh", {"5", "5"}},
      {"bench/calculate_fast_bench.sh", {"5", "5"}},
      {"bench/calculate_fast_ev_bench.sh", {"5", "5"}},
      {"bench/osm_graphs.sh", {"5", "5"}},
      {"fuzz/run.sh", {"60", "60"}},
  };
  for (const Case& c : cases) {
    const std::string script = (fs::path(PATHORN_SOURCE_DIR) / c.name).string();
    SCOPED_TRACE(script);
    for (const std::string help : {"--help", "-h"}) {
      const ProcessResult r = test_support::run_process(script, {help}, o);
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.out.find("\n  " + c.name), std::string::npos) << "no usage line: " << r.out;
      EXPECT_EQ(r.out.find("#"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("shellcheck"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
      const ProcessResult gone = test_support::run_process(script, {help}, unread);
      EXPECT_EQ(gone.status, 0);
      EXPECT_EQ(gone.err, "");
    }
    const std::string tells = " (" + script + " --help tells what it takes)\n";
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--bogus"}, script + ": no option --bogus" + tells},
        {c.too_many, script + ": too many arguments" + tells},
    };
    for (const auto& [args, err] : refused) {
      const ProcessResult r = test_support::run_process(script, args, o);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, err);
    }
  }
}

}  // namespace
