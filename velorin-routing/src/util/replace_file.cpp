#include "util/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <tuple>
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
  Descriptor() = default;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; false with errno set when the close reports a failed write.
  bool close() { return ::close(std::exchange(fd, -1)) == 0; }
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Throws `reason` under `message`, or alone when the message is empty.
[[noreturn]] void fail_with(const std::string& message, Error reason) {
  if (message.empty()) throw reason;
  throw Error(message, reason);
}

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
// none. When both are one file, standard output is taken, whose buffer may hold text; one open for
// reading only is no such stream (opening the path reopens its file for writing, as a shell does).
// A standard descriptor that the program was started without is held on a stand-in that no name
// but its own link leads to (/dev/stderr): a document sent there fails as the closed descriptor
// would, with `failure` over "Bad file descriptor".
int standard_stream_named(const std::filesystem::path& path, const std::string& failure) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return -1;
  int named = -1;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat stream {};
    if (flags == -1 || ::fstat(fd, &stream) != 0 || !same_file(stream, target)) continue;
    if ((flags & O_PATH) != 0) fail_with(failure, os_error(EBADF));
    if (fd != STDIN_FILENO && named == -1 && (flags & O_ACCMODE) != O_RDONLY) named = fd;
  }
  return named;
}

// A writer of contents held whole in memory.
std::function<void(std::ostream&)> writer_of(std::string_view contents) {
  return [contents](std::ostream& out) {
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  };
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

// A directory held open, so that the names looked up in it stay where a check found them, with
// its path for the stop-signal handler, which can only remove by path.
struct Directory {
  Descriptor fd;
  std::filesystem::path path;
};

// The directory that holds `path`'s name and the name in it.
struct Place {
  Directory directory;
  std::string name;
};

// The directory that holds `path`'s name.
std::filesystem::path directory_of(const std::filesystem::path& path) {
  return path.parent_path().empty() ? "." : path.parent_path();
}

// The place of `path`'s name; its directory's descriptor is -1, with errno set, when it cannot be
// opened.
Place place_of(const std::filesystem::path& path) {
  Place place{{Descriptor{}, directory_of(path)}, path.filename().string()};
  place.directory.fd.fd = ::open(place.directory.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return place;
}

// An open file that the new contents are for, as the open found it.
struct OpenFile {
  int fd = -1;
  struct stat info {};
};

// Whether `path` leads through a link that /proc keeps for an open file (/dev/fd/N): such a link
// names an open file, not a place in a directory. A path the kernel cannot tell about counts as
// one too, which leaves the file to be written in place.
bool through_open_file_link(const std::filesystem::path& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const Descriptor probe{
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how))};
  return probe.fd < 0;
}

// The name of the open regular file `file` that a new file could take over: `path` itself, or,
// where `path` is a symbolic link that the open followed (with the kernel's leave), the name
// /proc reads back for the descriptor. None when the name no longer leads to the file.
std::optional<Place> name_of(const std::filesystem::path& path, const OpenFile& file,
                             bool through_link) {
  std::filesystem::path name = path;
  if (through_link) {
    if (through_open_file_link(path)) return std::nullopt;
    std::error_code error;
    name = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", file.fd), error);
    if (error) return std::nullopt;
  }
  Place place = place_of(name);
  struct stat named {};
  if (place.directory.fd.fd < 0 || place.name.empty() ||
      ::fstatat(place.directory.fd.fd, place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, file.info)) {
    return std::nullopt;
  }
  return place;
}

// A file this run has made and that holds nothing yet (a new file whose name leaves no room for a
// temporary file beside it, or the file that a dangling link named): a failure, or a stop signal
// while it is registered, removes it again; here only while its name still leads to it.
struct MadeFile {
  std::unique_ptr<RegisteredTemporary> registered;
  int directory = -1;
  std::string name;
  struct stat info {};

  // Removes the file unless it was written (no longer registered).
  void discard() const {
    struct stat now {};
    if (registered && ::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(now, info)) {
      (void)::unlinkat(directory, name.c_str(), 0);
    }
  }
};

// The extended attributes of the open file `fd` (its access ACL among them), by name: none where
// the file system keeps none, std::nullopt when they cannot be read.
using ExtendedAttributes = std::map<std::string, std::string>;

std::optional<ExtendedAttributes> extended_attributes(int fd) {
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
  if (!read([fd](char* data, std::size_t size) { return ::flistxattr(fd, data, size); }, names)) {
    if (errno == ENOTSUP) return ExtendedAttributes{};
    return std::nullopt;
  }
  ExtendedAttributes attributes;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    std::string value;
    if (!read(
            [&](char* data, std::size_t size) { return ::fgetxattr(fd, name.c_str(), data, size); },
            value)) {
      return std::nullopt;
    }
    attributes.emplace(name, std::move(value));
  }
  return attributes;
}

// Gives the new file `fd` the target's owner, group, permissions and extended attributes, ACLs
// included, so that it takes the target's place unnoticed; false when any of them cannot be given
// (someone else's file, a group we are not in, a security label we may not set).
bool take_attributes(int fd, const OpenFile& target) {
  const std::optional<ExtendedAttributes> wanted = extended_attributes(target.fd);
  const std::optional<ExtendedAttributes> inherited = extended_attributes(fd);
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
         extended_attributes(fd) == wanted;
}

// Whether a new file renamed over the target takes its place unnoticed as far as names go: the
// target is the file's only name, and no mount point (a file bind-mounted there cannot be renamed
// over, and the file mounted would keep its contents).
bool stands_alone(const OpenFile& target, const Place& place) {
  if (target.info.st_nlink != 1) return false;
  struct statx file {};
  struct statx directory {};
  if (::statx(target.fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0 ||
      ::statx(place.directory.fd.fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &directory) != 0 ||
      file.stx_dev_major != directory.stx_dev_major ||
      file.stx_dev_minor != directory.stx_dev_minor) {
    return false;
  }
  // A file mounted from the same file system differs only by its mount. A kernel that reports no
  // mount (before Linux 5.8) lets such a file through, and its rename then fails as busy.
  return (file.stx_mask & directory.stx_mask & STATX_MNT_ID) == 0 ||
         file.stx_mnt_id == directory.stx_mnt_id;
}

// The name of the temporary file that process `pid` writes, as its `n`th, to replace the file
// named `target`.
std::string temporary_name(std::string_view target, pid_t pid, unsigned n) {
  return fmt::format(".{}.{}-{}.tmp", target, pid, n);
}

// The process whose temporary file for `target` the directory entry `entry` names, or 0 when it
// names none.
pid_t writer_of_temporary(std::string_view entry, std::string_view target) {
  const std::string prefix = fmt::format(".{}.", target);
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
// and locked by no one (a writer locks its temporary from before it could be taken for a leftover
// until after its rename, which guards one in another PID namespace sharing the directory). A PID
// taken again by a new process keeps the file.
void remove_leftover_temporaries(const Place& place, const OpenFile* target) {
  const int directory = place.directory.fd.fd;
  const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
  if (!entries) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries.get())) {
    const pid_t writer = writer_of_temporary(entry->d_name, place.name);
    if (writer == 0 || ::kill(writer, 0) == 0 || errno != ESRCH) continue;
    const Descriptor file{::openat(directory, entry->d_name,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat opened {};
    struct stat named {};
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        (opened.st_uid != ::geteuid() && !(target && opened.st_uid == target->info.st_uid)) ||
        ::flock(file.fd, LOCK_EX | LOCK_NB) != 0 ||
        ::fstatat(directory, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(named, opened)) {
      continue;
    }
    (void)::unlinkat(directory, entry->d_name, 0);
  }
}

// A temporary file being written: registered for the stop-signal handler, and locked.
struct Temporary {
  std::unique_ptr<RegisteredTemporary> registered;
  std::string name;
  Descriptor file;
};

// Whether the new temporary file `fd`, named `name` in `directory`, is this run's: locked by it,
// and still under that name. A sweep that took it for a leftover before the lock (a run in another
// PID namespace, where this run's PID names no process) holds the lock and removes it.
bool locked_under_its_name(int fd, int directory, const std::string& name) {
  // A file system without locks leaves every sweep out as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 &&
         ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(opened, named);
}

// A new file beside the target that can take its place, created exclusively so two writers never
// share one, registered before it exists, and locked until after the rename (the lock goes with
// the descriptor); none when the target is to be written in place instead. An existing target's
// contents are never open to more users than the target is: the new file starts readable by its
// creator alone and takes the target's attributes before any contents go in.
std::optional<Temporary> create_temporary(const Place& place, const OpenFile* target,
                                          const FileFailureMessages& messages) {
  static std::atomic<unsigned> counter{0};
  const int directory = place.directory.fd.fd;
  for (int attempt = 0;; ++attempt) {
    Temporary temp;
    temp.name = temporary_name(place.name, ::getpid(), counter.fetch_add(1));
    temp.registered = std::make_unique<RegisteredTemporary>(place.directory.path / temp.name);
    temp.file.fd = ::openat(directory, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            target ? 0600 : 0666);
    int err = temp.file.fd < 0 ? errno : 0;
    if (err == 0 && !locked_under_its_name(temp.file.fd, directory, temp.name)) err = EEXIST;
    if (err != 0) {
      temp.registered.reset();  // not ours (any more): a stop signal must leave it alone
      if (err == EEXIST && attempt < 100) continue;
      // A directory that takes no new file (or none with a name this long) leaves the file itself.
      if (target || err == ENAMETOOLONG) return std::nullopt;
      fail_with(messages.create, os_error(err));
    }
    if (target && !take_attributes(temp.file.fd, *target)) {
      (void)::unlinkat(directory, temp.name.c_str(), 0);
      return std::nullopt;
    }
    return temp;
  }
}

// Gives the temporary file `temp` the name `name` in `directory`: over the file there, or, for a
// new file, only while the name is free (a file or link that took it meanwhile stays as it is, and
// is never followed). 0, or the errno of the failure.
int publish(int directory, const std::string& temp, const std::string& name, bool is_new) {
  if (!is_new) return ::renameat(directory, temp.c_str(), directory, name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(directory, temp.c_str(), directory, name.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without an exclusive rename: a second name, then the temporary one goes.
  if (::linkat(directory, temp.c_str(), directory, name.c_str(), 0) != 0) return errno;
  (void)::unlinkat(directory, temp.c_str(), 0);
  return 0;
}

// Writes the new contents into a temporary file beside `place`'s name and renames it to that name:
// over `target`, the open file there, or, for a new file (no target), only while the name is free.
// False, with nothing written, when no temporary file can take the target's place: the caller
// then writes in place. `made` is the target when this run made it.
bool write_and_rename(const Place& place, const OpenFile* target,
                      const std::function<void(std::ostream&)>& write,
                      const FileFailureMessages& messages, MadeFile* made) {
  remove_leftover_temporaries(place, target);
  std::optional<Temporary> temp = create_temporary(place, target, messages);
  if (!temp) return false;
  const int directory = place.directory.fd.fd;
  try {
    write_through(temp->file.fd, messages.write, write);
    // Data first, then the name: after a crash the target holds the old or the new contents.
    if (::fsync(temp->file.fd) != 0) fail_with(messages.write, os_error(errno));
    const sigset_t saved = block_stop_signals();
    const int err = publish(directory, temp->name, place.name, target == nullptr);
    if (err == 0) {
      temp->registered.reset();
      if (made) made->registered.reset();
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (err != 0) fail_with(target ? messages.write : messages.create, os_error(err));
  } catch (...) {
    (void)::unlinkat(directory, temp->name.c_str(), 0);
    if (made) made->discard();
    throw;
  }
  // The synced contents have their name: the lock goes with the descriptor now. Then the rename
  // itself is made durable; some file systems cannot sync a directory, which is harmless.
  (void)temp->file.close();
  const Descriptor listing{::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (listing.fd >= 0) (void)::fsync(listing.fd);
  return true;
}

// Writes the new contents into the open file itself, which keeps its inode and with it every name,
// mount, owner, attribute and watch. The contents are made whole in memory, checked against the
// file-size limit and their space reserved before the file is touched, so that a failing writer,
// the limit or a full disk leaves the previous contents; a stop signal waits until they are
// written. A file this run made (`made`) is removed again by a failure or a stop signal that
// comes before it is written.
void write_in_place(Descriptor& file, const std::function<void(std::ostream&)>& write,
                    const FileFailureMessages& messages, MadeFile* made) {
  try {
    std::ostringstream out;
    write(out);
    const std::string contents = std::move(out).str();
    // Two runs writing the file at once would mix their contents: one waits for the other.
    (void)::flock(file.fd, LOCK_EX);
    struct stat before {};
    if (::fstat(file.fd, &before) != 0) fail_with(messages.write, os_error(errno));
    const auto size = static_cast<off_t>(contents.size());
    // A write past the limit would stop partway over the previous contents; a reservation is not
    // held to the limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) > limit.rlim_cur) {
      fail_with(messages.write, os_error(EFBIG));
    }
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
    if (err == 0 && made) made->registered.reset();  // written: a stop signal now keeps it
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (err != 0) fail_with(messages.write, os_error(err));
    if (::fsync(file.fd) != 0 || !file.close()) fail_with(messages.write, os_error(errno));
  } catch (...) {
    if (made) made->discard();
    throw;
  }
}

// Where nothing is named `path`: a new file, published under that name only while it is free.
void create_file(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write,
                 const FileFailureMessages& messages) {
  const Place place = place_of(path);
  if (place.directory.fd.fd < 0) fail_with(messages.create, os_error(errno));
  if (write_and_rename(place, nullptr, write, messages, nullptr)) return;
  // No room for a temporary file's name beside it: the file itself, made exclusively.
  MadeFile made;
  made.registered = std::make_unique<RegisteredTemporary>(place.directory.path / place.name);
  made.directory = place.directory.fd.fd;
  made.name = place.name;
  Descriptor file{::openat(made.directory, made.name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666)};
  if (file.fd < 0) {
    const int err = errno;
    made.registered.reset();  // not ours
    fail_with(messages.create, os_error(err));
  }
  (void)::fstat(file.fd, &made.info);
  write_in_place(file, write, messages, &made);
}

// Where something is named `path`: the kernel opens it as a shell's `>` would (permissions, and
// the protections of sticky directories against planted links, other users' files and pipes),
// without truncating it. What is no regular file is written through that descriptor; a regular
// file is replaced where a new file takes its place unnoticed, else written in place.
void write_existing(const std::filesystem::path& path, bool is_link,
                    const std::function<void(std::ostream&)>& write,
                    const FileFailureMessages& messages) {
  // What the name leads to now says which failure the user is told of.
  struct stat before {};
  const bool there = ::stat(path.c_str(), &before) == 0;
  Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666)};
  if (file.fd < 0) {
    fail_with(there && S_ISREG(before.st_mode) ? messages.write : messages.create, os_error(errno));
  }
  OpenFile target{file.fd, {}};
  if (::fstat(file.fd, &target.info) != 0) fail_with(messages.write, os_error(errno));
  if (!S_ISREG(target.info.st_mode)) {
    write_through(file.fd, messages.write, write);
    if (!file.close()) fail_with(messages.write, os_error(errno));
    return;
  }
  const std::optional<Place> place = name_of(path, target, is_link);
  // The open made the file a dangling link named.
  MadeFile made;
  if (!there && place) {
    made.registered = std::make_unique<RegisteredTemporary>(place->directory.path / place->name);
    made.directory = place->directory.fd.fd;
    made.name = place->name;
    made.info = target.info;
  }
  MadeFile* const made_here = made.registered ? &made : nullptr;
  // The target stays open until after the rename: its inode cannot be taken by another file.
  if (place && stands_alone(target, *place) &&
      write_and_rename(*place, &target, write, messages, made_here)) {
    return;
  }
  write_in_place(file, write, messages, made_here);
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

bool names_one_file(std::string_view output, std::string_view other, bool other_is_output) {
  using Identity = std::tuple<dev_t, ino_t, std::string>;
  const auto identity = [](std::string_view name, bool is_output) -> std::optional<Identity> {
    struct stat st {};
    if (is_output && names_standard_output(name)) {
      if (::fstat(STDOUT_FILENO, &st) != 0) return std::nullopt;
      return Identity{st.st_dev, st.st_ino, ""};
    }
    const std::filesystem::path path(name);
    if (::stat(path.c_str(), &st) == 0) return Identity{st.st_dev, st.st_ino, ""};
    if (::stat(directory_of(path).c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, path.filename().string()};
  };
  const std::optional<Identity> a = identity(output, true);
  return a && a == identity(other, other_is_output);
}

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
  switch (standard_stream_named(path, messages.write)) {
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
  install_stop_handlers();
  g_writer.store(this_thread_id());
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    // A name that cannot be looked at is opened: the open says what is wrong.
    if (errno == ENOENT) {
      create_file(path, write, messages);
      return;
    }
    named.st_mode = 0;
  }
  write_existing(path, S_ISLNK(named.st_mode), write, messages);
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
