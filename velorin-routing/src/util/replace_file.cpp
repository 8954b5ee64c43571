#include "util/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace velorin_routing::util {

namespace {

// Writes `size` bytes at `data` to `fd`; the errno of the write that failed, or 0.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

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
    if (error_ == 0) error_ = write_all(fd_, pbase(), static_cast<std::size_t>(pptr() - pbase()));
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

// Blocks the stop signals in the calling thread; returns the signal mask it had.
sigset_t block_stop_signals() {
  sigset_t stops;
  sigset_t saved;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  ::pthread_sigmask(SIG_BLOCK, &stops, &saved);
  return saved;
}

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

// The extended attributes of a file (its access ACL among them), by name: none where the file
// system keeps none, std::nullopt when they cannot be read. `list` and `get` are llistxattr and
// lgetxattr, or flistxattr and fgetxattr, bound to the file.
using ExtendedAttributes = std::map<std::string, std::string>;

template <typename List, typename Get>
std::optional<ExtendedAttributes> extended_attributes(const List& list, const Get& get) {
  // Each read asks for the size first and retries when the value grew in between.
  const auto read = [](const auto& call, std::string& into) {
    for (;;) {
      const ssize_t size = call(nullptr, 0);
      if (size < 0) return false;
      into.resize(static_cast<std::size_t>(size));
      const ssize_t n = call(into.data(), into.size());
      if (n >= 0) {
        into.resize(static_cast<std::size_t>(n));
        return true;
      }
      if (errno != ERANGE) return false;
    }
  };
  std::string names;
  if (!read(list, names)) {
    if (errno == ENOTSUP) return ExtendedAttributes{};
    return std::nullopt;
  }
  ExtendedAttributes attributes;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    std::string value;
    if (!read([&](char* data, std::size_t size) { return get(name.c_str(), data, size); }, value)) {
      return std::nullopt;
    }
    attributes.emplace(name, std::move(value));
  }
  return attributes;
}

// Gives the new file `fd` the target's owner, group, permissions and extended attributes, ACLs
// included, so that it takes the target's place unnoticed; false when any of them cannot be given
// (someone else's file, a group we are not in, a security label we may not set).
bool take_attributes(int fd, const Target& target) {
  const char* file = target.file.c_str();
  const std::optional<ExtendedAttributes> wanted = extended_attributes(
      [&](char* names, std::size_t size) { return ::llistxattr(file, names, size); },
      [&](const char* name, char* value, std::size_t size) {
        return ::lgetxattr(file, name, value, size);
      });
  const auto attributes_of_new_file = [fd] {
    return extended_attributes(
        [fd](char* names, std::size_t size) { return ::flistxattr(fd, names, size); },
        [fd](const char* name, char* value, std::size_t size) {
          return ::fgetxattr(fd, name, value, size);
        });
  };
  const std::optional<ExtendedAttributes> inherited = attributes_of_new_file();
  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  if (!wanted || !inherited || ::fchown(fd, target.info.st_uid, target.info.st_gid) != 0 ||
      ::fchmod(fd, target.info.st_mode & 07777) != 0) {
    return false;
  }
  // What the directory gave the new file (a default ACL) and the target lacks goes.
  for (const auto& [name, value] : *inherited) {
    if (!wanted->contains(name) && ::fremovexattr(fd, name.c_str()) != 0) return false;
  }
  for (const auto& [name, value] : *wanted) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_uid == target.info.st_uid &&
         now.st_gid == target.info.st_gid && now.st_mode == target.info.st_mode &&
         attributes_of_new_file() == wanted;
}

// Whether a new file renamed over the target takes its place unnoticed as far as names go: the
// target is the file's only name, and no mount point (a file bind-mounted there cannot be renamed
// over, and the file mounted would keep its contents).
bool stands_alone(const Target& target) {
  if (target.info.st_nlink != 1) return false;
  struct statx file {};
  struct statx directory {};
  if (::statx(AT_FDCWD, target.file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0 ||
      ::statx(AT_FDCWD, directory_of(target.file).c_str(), 0, STATX_MNT_ID, &directory) != 0 ||
      file.stx_dev_major != directory.stx_dev_major ||
      file.stx_dev_minor != directory.stx_dev_minor) {
    return false;
  }
  // A file mounted from the same file system differs only by its mount. A kernel that reports no
  // mount (before Linux 5.8) lets such a file through, and its rename then fails as busy.
  return (file.stx_mask & directory.stx_mask & STATX_MNT_ID) == 0 ||
         file.stx_mnt_id == directory.stx_mnt_id;
}

// The name of the temporary file that process `pid` writes, as its `n`th, to replace `target`.
std::string temporary_name(const std::filesystem::path& target, pid_t pid, unsigned n) {
  return fmt::format(".{}.{}-{}.tmp", target.filename().string(), pid, n);
}

// The process whose temporary file for `target` the directory entry `entry` names, or 0 when it
// names none.
pid_t writer_of_temporary(std::string_view entry, const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  constexpr std::string_view kSuffix = ".tmp";
  if (!entry.starts_with(prefix) || !entry.ends_with(kSuffix)) return 0;
  const std::string_view middle =
      entry.substr(prefix.size(), entry.size() - prefix.size() - kSuffix.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return 0;
  // As a run writes numbers: digits, without a leading zero.
  const auto is_number = [](std::string_view digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
           (digits == "0" || digits.front() != '0');
  };
  const std::string_view pid = middle.substr(0, dash);
  if (!is_number(pid) || !is_number(middle.substr(dash + 1))) return 0;
  int value = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  return error == std::errc{} && end == pid.data() + pid.size() && value > 0 ? value : 0;
}

// Removes the temporary files for the target that killed runs left (SIGKILL, a crash, a power
// cut): a regular file named as a run names its temporary for this target, whose process has
// gone, owned by this user or by the target's owner (a run as root gives it the target's owner),
// and locked by no one (a writer locks its temporary, which also guards one in another PID
// namespace sharing the directory). A PID taken again by a new process keeps the file.
void remove_leftover_temporaries(const Target& target) {
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(directory_of(target.file).c_str()),
                                                      ::closedir);
  if (!directory) return;
  const int directory_fd = ::dirfd(directory.get());
  while (const dirent* entry = ::readdir(directory.get())) {
    const pid_t writer = writer_of_temporary(entry->d_name, target.file);
    if (writer == 0 || ::kill(writer, 0) == 0 || errno != ESRCH) continue;
    const Descriptor file{::openat(directory_fd, entry->d_name,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat opened {};
    struct stat named {};
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        (opened.st_uid != ::geteuid() && !(target.exists && opened.st_uid == target.info.st_uid)) ||
        ::flock(file.fd, LOCK_EX | LOCK_NB) != 0 ||
        ::fstatat(directory_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    (void)::unlinkat(directory_fd, entry->d_name, 0);
  }
}

// A new file beside the target that can take its place, created exclusively so two writers never
// share one, and registered before it exists; false when the target is to be written in place
// instead. An existing target's contents are never open to more users than the target is: the
// new file starts readable by its creator alone and takes the target's attributes before any
// contents go in.
bool create_temporary(const Target& target, const FileFailureMessages& messages,
                      std::unique_ptr<RegisteredTemporary>& temp, Descriptor& file) {
  if (target.exists && !stands_alone(target)) return false;
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path name = target.file;
    name.replace_filename(temporary_name(target.file, ::getpid(), counter.fetch_add(1)));
    temp.reset();
    temp = std::make_unique<RegisteredTemporary>(std::move(name));
    file.fd = ::open(temp->name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     target.exists ? 0600 : 0666);
    if (file.fd >= 0) break;
    const int err = errno;
    temp.reset();  // not ours: a stop signal must leave it alone
    if (err == EEXIST && attempt < 100) continue;
    // A directory that takes no new file (or none with a name this long) leaves the file itself.
    if (target.exists || err == ENAMETOOLONG) return false;
    fail_with(messages.create, os_error(err));
  }
  // Released when the file is closed, or however the process ends: a later run leaves a locked
  // file alone.
  (void)::flock(file.fd, LOCK_EX | LOCK_NB);
  if (target.exists && !take_attributes(file.fd, target)) {
    ::unlink(temp->name().c_str());
    temp.reset();
    (void)file.close();
    return false;
  }
  return true;
}

// Writes the new contents into the target itself, which keeps its inode and with it every name,
// mount, owner, attribute and watch. The contents are made whole in memory and their space is
// reserved before the file is touched, so that a failing writer or a full disk leaves the previous
// contents; a stop signal waits until they are written. A new target (whose name is too long for
// a temporary file beside it) is removed again, as a temporary file is, by a failure or a stop
// signal that comes before it is written.
void write_in_place(const Target& target, const std::function<void(std::ostream&)>& write,
                    const FileFailureMessages& messages) {
  std::unique_ptr<RegisteredTemporary> created;
  if (!target.exists) created = std::make_unique<RegisteredTemporary>(target.file);
  Descriptor file{::open(target.file.c_str(),
                         O_WRONLY | O_CLOEXEC | (target.exists ? 0 : O_CREAT | O_EXCL), 0666)};
  if (file.fd < 0) {
    const int err = errno;
    created.reset();  // not ours
    fail_with(target.exists ? messages.write : messages.create, os_error(err));
  }
  try {
    std::ostringstream out;
    write(out);
    const std::string contents = std::move(out).str();
    // Two runs writing the file at once would mix their contents: one waits for the other.
    (void)::flock(file.fd, LOCK_EX);
    struct stat before {};
    if (::fstat(file.fd, &before) != 0) fail_with(messages.write, os_error(errno));
    const auto size = static_cast<off_t>(contents.size());
    // The size stays as it is until the contents are written; a file system that cannot reserve
    // space is written all the same.
    if (size > 0 && ::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
      const int err = errno;
      (void)::ftruncate(file.fd, before.st_size);  // frees what was reserved past the end
      fail_with(messages.write, os_error(err));
    }
    const sigset_t saved = block_stop_signals();
    int err = write_all(file.fd, contents.data(), contents.size());
    if (err == 0 && before.st_size > size && ::ftruncate(file.fd, size) != 0) err = errno;
    if (err == 0) created.reset();  // written: a stop signal now keeps it
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (err != 0) fail_with(messages.write, os_error(err));
    if (::fsync(file.fd) != 0 || !file.close()) fail_with(messages.write, os_error(errno));
  } catch (...) {
    if (created) ::unlink(target.file.c_str());
    throw;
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
  g_writer.store(this_thread_id());
  remove_leftover_temporaries(target);
  Descriptor file;
  std::unique_ptr<RegisteredTemporary> temp;
  if (!create_temporary(target, messages, temp, file)) {
    write_in_place(target, write, messages);
    return;
  }
  try {
    write_through(file.fd, messages.write, write);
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

StopSignalsKeptFromNewThreads::StopSignalsKeptFromNewThreads() : saved_(block_stop_signals()) {}

StopSignalsKeptFromNewThreads::~StopSignalsKeptFromNewThreads() {
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace velorin_routing::util
