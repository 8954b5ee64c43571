#pragma once
// Running the built programs from end-to-end tests, and scratch directories for their files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables to set (a value) or remove (std::nullopt); everything else is inherited, except
  // that PATHORN_LOG and the colour variables are cleared unless set here.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;  // empty: the test's working directory
  std::string stdin_text;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// Options for a run in `cwd` without colours, with PATHORN_LOG set to `log` unless it is empty:
// what a test needs whose expected output holds log lines.
RunOptions plain_in(const std::filesystem::path& cwd, const std::string& log = "");

// Runs the built `pathorn` with `args`.
ProcessResult run_pathorn(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh directory under the system's temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative, creating parent directories.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
