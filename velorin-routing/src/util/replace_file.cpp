#include "util/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace velorin_routing::util {

namespace {

// An output buffer over a file descriptor that remembers the first failed write's errno (a
// std::ofstream loses it).
class FdBuffer : public std::streambuf {
 public:
  explicit FdBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const char* p = pbase();
    while (error_ == 0 && p < pptr()) {
      const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error_ = n < 0 ? errno : EIO;
      if (n > 0) p += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; false with errno set when the close reports a failed write.
  bool close() { return ::close(std::exchange(fd, -1)) == 0; }
};

// A stream buffer that hands everything to standard output's own buffer, in the order written.
class StandardOutputBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char one = traits_type::to_char_type(c);
      write_document_to_standard_output({&one, 1});
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    write_document_to_standard_output({text, static_cast<std::size_t>(n)});
    return n;
  }
};

// The standard stream, output or error, whose open file `path` names after every link; -1 for
// none. When both are one file, standard output is taken, whose buffer may hold text. A stream
// that cannot be written (held on /dev/null in place of a closed one) is no such file.
int standard_stream_named(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return -1;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) continue;
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && stream.st_dev == target.st_dev &&
        stream.st_ino == target.st_ino) {
      return fd;
    }
  }
  return -1;
}

// A writer of contents held whole in memory.
std::function<void(std::ostream&)> writer_of(std::string_view contents) {
  return [contents](std::ostream& out) {
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  };
}

// Throws `reason` under `message`, or alone when the message is empty.
[[noreturn]] void fail_with(const std::string& message, Error reason) {
  if (message.empty()) throw reason;
  throw Error(message, reason);
}

// Runs `write` on a stream over `fd`; the first failed write of the stream throws.
void write_through(int fd, const std::string& failure,
                   const std::function<void(std::ostream&)>& write) {
  FdBuffer buffer(fd);
  std::ostream out(&buffer);
  try {
    write(out);
    out.flush();
  } catch (...) {
    // A writer may report the failed stream in words of its own; the system's reason says more.
    if (buffer.error() != 0) fail_with(failure, os_error(buffer.error()));
    throw;
  }
  if (buffer.error() != 0) fail_with(failure, os_error(buffer.error()));
  if (!out) fail_with(failure, os_error(EIO));
}

// The signals that stop a run from outside: a hang-up, Ctrl-C, `kill`. Each removes the temporary
// files being written, then ends the process as it would have without the handler, so that callers
// see the usual status.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Names of the temporary files being written, read by the handler: fixed storage and lock-free
// atomics, since a handler may neither allocate nor lock. A name is registered before its file is
// created, so no file exists unregistered (removing a name not yet created is harmless). A call
// finding every slot taken writes unregistered (its file is then left behind by a signal).
std::array<std::atomic<const char*>, 16> g_temporaries{};

// The thread that writes the temporary files. A stop sent to the process reaches only threads
// that do not block it: the writer, when every other thread was started under
// StopSignalsKeptFromNewThreads. A thread started otherwise (by a library, say) that takes one
// passes it on to the writer, which alone creates files, so the removal never races with a
// creation; the writer may then have gone on to the rename.
std::atomic<pid_t> g_writer{0};

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void on_stop_signal(int signal) {
  const pid_t writer = g_writer.load();
  if (writer != 0 && writer != this_thread_id()) {
    const int saved_errno = errno;
    const bool passed_on = ::syscall(SYS_tgkill, ::getpid(), writer, signal) == 0;
    errno = saved_errno;
    if (passed_on) return;  // else the writer has gone: nothing can be written any more
  }
  for (const auto& slot : g_temporaries) {
    if (const char* path = slot.load()) ::unlink(path);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Delivered as soon as the handler returns, now with the default action.
  ::raise(signal);
}

void install_stop_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
    for (int s : kStopSignals) {
      // A signal the program was started to ignore (nohup) or handles itself stays as it is.
      struct sigaction current {};
      if (::sigaction(s, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
          current.sa_handler != SIG_DFL) {
        continue;
      }
      ::sigaction(s, &action, nullptr);
    }
  });
}

// The name of a temporary file, which a stop signal removes while the object lives.
class RegisteredTemporary {
 public:
  explicit RegisteredTemporary(std::filesystem::path name) : name_(std::move(name)) {
    for (auto& slot : g_temporaries) {
      const char* expected = nullptr;
      if (slot.compare_exchange_strong(expected, name_.c_str())) {
        slot_ = &slot;
        return;
      }
    }
  }
  ~RegisteredTemporary() {
    if (slot_ != nullptr) slot_->store(nullptr);
  }
  RegisteredTemporary(const RegisteredTemporary&) = delete;
  RegisteredTemporary& operator=(const RegisteredTemporary&) = delete;
  const std::filesystem::path& name() const { return name_; }

 private:
  std::filesystem::path name_;  // never changes while registered: the handler reads its bytes
  std::atomic<const char*>* slot_ = nullptr;
};

// Where the new contents go, found link by link as opening `path` would find them.
struct Target {
  std::filesystem::path file;  // past every symbolic link
  bool exists = false;
  bool in_place = false;  // written through `path` itself
  struct stat info {};
};

// The directory that holds `path`'s name.
std::filesystem::path directory_of(const std::filesystem::path& path) {
  return path.parent_path().empty() ? "." : path.parent_path();
}

// A link that /proc keeps for an open file (/proc/self/fd/1, which /dev/stdout names) reads as a
// name that may be gone ("/tmp/x (deleted)") or none at all ("pipe:[1234]").
bool kept_by_proc(const std::filesystem::path& link) {
  struct statfs fs {};
  return ::statfs(directory_of(link).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

Target find_target(const std::filesystem::path& path) {
  Target t;
  t.file = path;
  // As many links as the kernel follows; a longer chain or a loop fails in opening `path`.
  for (int links = 0; links <= 40; ++links) {
    // A name that cannot be looked at is created: creating the temporary file says what is wrong.
    if (::lstat(t.file.c_str(), &t.info) != 0) return t;
    t.exists = true;
    if (!S_ISLNK(t.info.st_mode)) {
      t.in_place = !S_ISREG(t.info.st_mode);
      return t;
    }
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(t.file, error);
    if (error || kept_by_proc(t.file)) break;
    t.file = next.is_absolute() ? next : t.file.parent_path() / next;
    t.exists = false;
  }
  t.in_place = true;
  return t;
}

// A new file beside the target, created exclusively so two writers never share one, and
// registered before it exists. When the target exists, a failure here is about its directory,
// not the file (a directory that takes no new files, such as /proc, answers "No such file or
// directory"), and the error says so.
void create_temporary(const Target& target, const FileFailureMessages& messages,
                      std::unique_ptr<RegisteredTemporary>& temp, Descriptor& file) {
  static std::atomic<unsigned> counter{0};
  g_writer.store(this_thread_id());
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path name = target.file;
    name.replace_filename(fmt::format(".{}.{}-{}.tmp", target.file.filename().string(), ::getpid(),
                                      counter.fetch_add(1)));
    temp.reset();
    temp = std::make_unique<RegisteredTemporary>(std::move(name));
    file.fd = ::open(temp->name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd >= 0) return;
    const int err = errno;
    temp.reset();  // not ours: a stop signal must leave it alone
    if (err == EEXIST && attempt < 100) continue;
    if (!target.exists) fail_with(messages.create, os_error(err));
    fail_with(messages.write,
              Error(fmt::format("cannot create a temporary file in {} to replace it",
                                message_text(directory_of(target.file).string())),
                    os_error(err)));
  }
}

}  // namespace

FileFailureMessages cannot_create_or_write(const std::filesystem::path& path) {
  const std::string shown = message_text(path.string());
  return {fmt::format("Cannot create {}", shown), fmt::format("Cannot write {}", shown)};
}

void write_to_standard_output(const std::function<void(std::ostream&)>& write) {
  StandardOutputBuffer buffer;
  std::ostream out(&buffer);
  write(out);
  flush_standard_output();
  if (standard_output_reader_gone()) return;
  if (std::optional<Error> failure = take_standard_output_failure()) throw *failure;
}

bool names_standard_output(std::string_view path) { return path == "-"; }

void write_output_file(const std::string& path, const std::function<void(std::ostream&)>& write,
                       const FileFailureMessages& messages) {
  if (names_standard_output(path)) {
    write_to_standard_output(write);
  } else {
    replace_file(path, write, messages);
  }
}

void write_output_file(const std::string& path, std::string_view contents) {
  write_output_file(path, writer_of(contents), cannot_create_or_write(path));
}

void replace_file(const std::filesystem::path& path,
                  const std::function<void(std::ostream&)>& write,
                  const FileFailureMessages& messages) {
  switch (standard_stream_named(path)) {
    case STDOUT_FILENO:
      write_to_standard_output(write);
      return;
    case STDERR_FILENO:
      // Unbuffered: nothing written to it before waits in the program.
      write_through(STDERR_FILENO, messages.write, write);
      return;
    default:
      break;
  }
  const Target target = find_target(path);
  if (target.in_place) {
    Descriptor file{::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
    if (file.fd < 0) fail_with(messages.create, os_error(errno));
    write_through(file.fd, messages.write, write);
    if (!file.close()) fail_with(messages.write, os_error(errno));
    return;
  }

  // Replacing needs only the directory's permission; a file its owner made read-only is refused
  // as a write in place would refuse it.
  if (target.exists && ::faccessat(AT_FDCWD, target.file.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fail_with(messages.write, os_error(errno));
  }

  install_stop_handlers();
  Descriptor file;
  std::unique_ptr<RegisteredTemporary> temp;
  create_temporary(target, messages, temp, file);
  try {
    write_through(file.fd, messages.write, write);
    if (target.exists) (void)::fchmod(file.fd, target.info.st_mode & 07777);
    // Data first, then the name: after a crash the target holds the old or the new contents.
    if (::fsync(file.fd) != 0 || !file.close()) fail_with(messages.write, os_error(errno));
    if (::rename(temp->name().c_str(), target.file.c_str()) != 0) {
      fail_with(messages.write, os_error(errno));
    }
  } catch (...) {
    ::unlink(temp->name().c_str());
    throw;
  }
  // Makes the rename itself durable; some file systems cannot sync a directory, which is harmless.
  Descriptor directory{
      ::open(directory_of(target.file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd >= 0) (void)::fsync(directory.fd);
}

void replace_file(const std::filesystem::path& path,
                  const std::function<void(std::ostream&)>& write) {
  replace_file(path, write, cannot_create_or_write(path));
}

void replace_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  replace_file(path, writer_of({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
}

StopSignalsKeptFromNewThreads::StopSignalsKeptFromNewThreads() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  ::pthread_sigmask(SIG_BLOCK, &stops, &saved_);
}

StopSignalsKeptFromNewThreads::~StopSignalsKeptFromNewThreads() {
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace velorin_routing::util
