#include "support/pooler.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace test_support {

namespace {

// The owner of tests/support/pg_cluster.sh's cluster when the tests run as root.
constexpr const char* kClusterOwner = "postgres";
// A safeguard against a pooler that neither starts nor ends, not a wait for it: it normally
// answers within milliseconds.
constexpr std::chrono::seconds kStartLimit{120};

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user the pooler runs as: the cluster's owner as root, else the current user (nullopt).
std::optional<Owner> pooler_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam(kClusterOwner);
  if (pw == nullptr) throw std::runtime_error(std::string("no user ") + kClusterOwner);
  return Owner{pw->pw_uid, pw->pw_gid};
}

void write_file(const std::filesystem::path& path, const std::string& content,
                const std::optional<Owner>& owner) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (owner && ::chown(path.c_str(), owner->uid, owner->gid) != 0) {
    throw system_error("chown " + path.string());
  }
}

}  // namespace

std::optional<std::filesystem::path> pooler_program() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::filesystem::path program = std::filesystem::path(dir) / "pgbouncer";
    if (::access(program.c_str(), X_OK) == 0) return program;
  }
  return std::nullopt;
}

bool pooler_testable() {
  if (pooler_program()) return true;
  [] {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
      FAIL() << "CI needs pgbouncer (scripts/install-deps.sh)";
    }
    GTEST_SKIP() << "pgbouncer is not installed";
  }();
  return false;
}

Pooler::Pooler(const PgTestSettings& settings, PoolMode mode) {
  const std::optional<Owner> owner = pooler_user();
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "pathorn-pooler-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) throw system_error("mkdtemp");
  dir_ = dir_template;
  try {
    if (owner && ::chown(dir_.c_str(), owner->uid, owner->gid) != 0) {
      throw system_error("chown " + dir_.string());
    }
    // The role's password is hex digits from pg_cluster.sh: it needs no quoting.
    write_file(dir_ / "users.txt", "\"" + settings.user + "\" \"" + settings.password + "\"\n",
               owner);
    for (int attempt = 0; attempt < 8; ++attempt) {
      // A port that nothing listens on now; the pooler may still find it taken, and is started
      // again.
      const std::uint16_t port = LoopbackSocket().port;
      write_file(
          dir_ / "pooler.ini",
          "[databases]\n* = host=" + settings.host + " port=" + std::to_string(settings.port) +
              "\n\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port) +
              "\nunix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " +
              (dir_ / "users.txt").string() +
              "\npool_mode = " + (mode == PoolMode::Transaction ? "transaction" : "statement") +
              "\ndefault_pool_size = 1\nmax_client_conn = 20\n",
          owner);
      if (start()) {
        port_ = port;
        return;
      }
    }
    throw std::runtime_error("the pooler did not start; its last words:\n" + output_);
  } catch (...) {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

Pooler::~Pooler() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool Pooler::start() {
  const std::optional<std::filesystem::path> program = pooler_program();
  if (!program) throw std::runtime_error("pgbouncer is not installed");
  const std::optional<Owner> owner = pooler_user();
  const std::string config = (dir_ / "pooler.ini").string();
  const std::string program_text = program->string();
  std::vector<char*> argv = {const_cast<char*>(program_text.c_str()),
                             const_cast<char*>(config.c_str()), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw system_error("pipe2");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw system_error("fork");
  }
  if (pid == 0) {
    // Only system calls from here to exec.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) {
      ::_exit(126);
    }
    if (owner &&
        (::setgroups(0, nullptr) != 0 || ::setgid(owner->gid) != 0 || ::setuid(owner->uid) != 0)) {
      ::_exit(126);
    }
    // After the change of user, which would clear it: the pooler ends with the test.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.clear();
    output_ended_ = false;
  }
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
  // The pooler writes this line once its listening socket is open; connections wait in the
  // socket's queue from then on.
  const std::string up = "process up:";
  bool listening = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kStartLimit,
                      [&] { return output_.find(up) != std::string::npos || output_ended_; });
    listening = output_.find(up) != std::string::npos;
  }
  if (!listening) stop();
  return listening;
}

void Pooler::read_output(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

void Pooler::stop() {
  if (pid_ > 0) {
    // Immediate shutdown: open client connections are closed, not waited for.
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

}  // namespace test_support
