#pragma once
// Running the built programs from end-to-end tests, and scratch directories for their files.

#include <sys/types.h>

#include <filesystem>
#include <functional>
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
  // Standard error goes to the standard output pipe, so `out` holds both in the order written
  // and `err` stays empty.
  bool merge_stderr = false;
  // Standard output is a pipe whose reader has gone before the program starts: every write that
  // reaches it fails (SIGPIPE, then "Broken pipe"); `out` stays empty.
  bool output_unread = false;
  // The same for standard error.
  bool error_unread = false;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// Runs `program` through /bin/sh with `redirection` applied to it (">&-", "2>&-", "<&-",
// "> /dev/full"), as a user's shell would start it with a standard stream closed or replaced.
ProcessResult run_redirected(const std::string& program, const std::vector<std::string>& args,
                             const std::string& redirection, const RunOptions& options = {});

// Options for a run in `cwd` without colours, with PATHORN_LOG set to `log` unless it is empty:
// what a test needs whose expected output holds log lines.
RunOptions plain_in(const std::filesystem::path& cwd, const std::string& log = "");

// Runs `body` in a forked copy of the test process, with standard output and error captured; the
// child ends with status 0 when `body` returns.
ProcessResult run_in_child(const std::function<void()>& body);

// As root, makes this process the unprivileged user `nobody`, whom file permissions bind (meant
// for a child of the test: there is no way back); as any other user, nothing. False when the change
// failed.
bool drop_root_privileges();

// Makes this process (a child of the test, run as root) the user `uid` with primary group `gid`
// and the supplementary `groups`; the ids need no entry in the user database. False when the
// change failed.
bool become_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {});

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

// What `dir` holds, recursively, by path relative to it: a regular file's bytes (a file over 64
// bytes by its size and a hash), a symbolic link's target after "-> ", "<directory>", or
// "<other>" (a named pipe, say: it is not read).
std::map<std::string, std::string> directory_contents(const std::filesystem::path& dir);

// The output of `pathorn` with what changes from run to run replaced after checking its form:
// log timestamps ("<ts> INFO ", "<ts> WARN "), measured durations ("<t>ms", "<t> ms") and a
// document's "route_time_ms" (0.0).
std::string normalised_output(const std::string& out);

// The first line of `text` from where `prefix` occurs, or "" when it does not.
std::string line_with(const std::string& text, const std::string& prefix);

}  // namespace test_support
