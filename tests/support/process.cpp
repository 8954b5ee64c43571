/*
 * Starts programs as children with pipes on their standard streams and an environment built from
 * this process's own, reads both output pipes to their end, then reaps the child and folds its
 * wait status into one number. run_redirected passes a program through /bin/sh to apply a
 * redirection, and run_in_child forks the test process itself to run a function. The remaining
 * helpers change user, manage scratch directories, read files and trees, and mask what varies
 * between runs.
 */
#include "support/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace test_support {

namespace {

// A map lets options.env replace inherited names and keeps the list sorted by name. A std::nullopt
// value stays in the map until the output loop drops it, which is how a variable is removed.
std::vector<std::string> build_env(const RunOptions& options) {
  std::map<std::string, std::optional<std::string>> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : {"PATHORN_LOG", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM", "CI"}) {
    vars.erase(name);
  }
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

// Reads the child's two output pipes to their end, then waits for it.
ProcessResult collect(pid_t pid, int out_fd, int err_fd) {
  ProcessResult result;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // A read end of -1, as with output_unread, counts as already closed.
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // Waiting only after both pipes have ended keeps a child that writes more than a pipe holds from
  // blocking on a full pipe.
  waitpid(pid, &status, 0);
  // A child killed by SIGPIPE (signal 13), for example, gives 141.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Closing the only read end before the fork leaves the child a pipe without a reader.
  if (options.output_unread) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (options.error_unread) {
    close(err_pipe[0]);
    err_pipe[0] = -1;
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // With merge_stderr, the error pipe's write end is closed unused in both processes, so collect
    // sees its end at once and err stays empty.
    dup2(options.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
    // The pipes are not close-on-exec, and the stdin pipe's write end, if left open here, would
    // keep the child's standard input from ever ending.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) {
      close(fd);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // The test process ignores SIGPIPE from its first run on (below): each program starts with it
    // as a shell would start it, whichever run came first.
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Without these closes, the output pipes would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  // Feed stdin whole before reading; the texts tests send are small.
  signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a child that exits without reading makes this write fail with EPIPE
  // instead of killing the test.
  if (!options.stdin_text.empty()) {
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  close(in_pipe[1]);
  return collect(pid, out_pipe[0], err_pipe[0]);
}

ProcessResult run_in_child(const std::function<void()>& body) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  // Whatever the test printed so far must not come out of the child a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    body();
    // _exit skips stdio flushing, so output the body left in stdout's buffer is written out here.
    std::fflush(stdout);
    _exit(0);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  return collect(pid, out_pipe[0], err_pipe[0]);
}

ProcessResult run_redirected(const std::string& program, const std::vector<std::string>& args,
                             const std::string& redirection, const RunOptions& options) {
  // "sh" becomes $0 and the program with its arguments becomes "$@". With redirection ">&-" the
  // shell runs exec "program" args >&-, and exec puts the program in the shell's place, so the
  // collected status is the program's own.
  std::vector<std::string> words = {"-c", "exec \"$@\" " + redirection, "sh", program};
  words.insert(words.end(), args.begin(), args.end());
  return run_process("/bin/sh", words, options);
}

RunOptions plain_in(const std::filesystem::path& cwd, const std::string& log) {
  RunOptions o;
  o.cwd = cwd;
  o.env["NO_COLOR"] = "1";
  if (!log.empty()) o.env["PATHORN_LOG"] = log;
  return o;
}

bool drop_root_privileges() {
  if (::geteuid() != 0) return true;
  const passwd* pw = ::getpwnam("nobody");
  return become_user(pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534);
}

bool become_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // Groups are changed before setuid, since once the user id is no longer root the process may not
  // change them.
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

ProcessResult run_pathorn(const std::vector<std::string>& args, const RunOptions& options) {
#ifdef PATHORN_BIN
  return run_process(PATHORN_BIN, args, options);
#else
  const char* bin = std::getenv("PATHORN_BIN");
  if (bin == nullptr) throw std::runtime_error("PATHORN_BIN is not set");
  return run_process(bin, args, options);
#endif
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pathorn-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    // Also what a benchmark that writes its graphs here reports: with the system's reason.
    throw std::system_error(errno, std::generic_category(), "Cannot create " + tmpl);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores the owner's rights on the top directory, should a test have taken them away, so
  // remove_all can list it. Errors go to ec, so the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative,
                                     const std::string& content) const {
  const auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> directory_contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> contents;
  // The symlink test comes first because is_regular_file follows the link. The map keeps entries
  // in path order.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      contents[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      const std::string bytes = read_file(entry.path());
      // A large file by its size and a hash, so that a failed comparison stays readable.
      contents[name] = bytes.size() <= 64 ? bytes
                                            : fmt::format("<{} bytes, hash {:016x}>", bytes.size(),
                                                          std::hash<std::string>{}(bytes));
    } else {
      contents[name] = entry.is_directory() ? "<directory>" : "<other>";
    }
  }
  return contents;
}

std::string line_with(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  // For a text whose second line is foo=1, prefix "foo" gives "foo=1". When no newline follows the
  // match, npos - at makes substr take the rest of the text.
  return text.substr(at, text.find('\n', at) - at);
}

std::string normalised_output(const std::string& out) {
  std::string s = std::regex_replace(
      out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  (INFO|WARN) )"), "<ts> $1 ");
  // Masks a number with one decimal before "ms" or " ms": "12.3 ms" becomes "<t> ms".
  s = std::regex_replace(s, std::regex(R"(\d+\.\d( ?ms))"), "<t>$1");
  return std::regex_replace(s, std::regex(R"("route_time_ms": \d+\.\d+)"),
                            "\"route_time_ms\": 0.0");
}

}  // namespace test_support
