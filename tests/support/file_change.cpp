/*
 * Changes a file in the way that one FileChange value selects. Every kind first waits until a
 * scratch file gets a change time later than the file's own, so the change that follows leaves a
 * later change time even on a coarse clock. The kinds differ in what is visible afterwards:
 * content, size, times, mode, the inode behind the name, or the name itself. Failures throw
 * std::runtime_error naming the path and the errno text.
 */
#include "support/file_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "util/replace_file.h"

namespace test_support {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("cannot stat", path);
  return st;
}

// Seconds decide and nanoseconds only break a tie, so equal times are not later.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Touches a scratch file beside `path` until its change time passes that of `path`.
void let_file_clock_pass(const std::filesystem::path& path) {
  const timespec changed = stat_of(path).st_ctim;
  const std::filesystem::path scratch = path.string() + ".clock";
  // A write in the same clock tick leaves an equal change time, so the loop rewrites byte 0 until
  // the clock has moved on.
  for (;;) {
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) fail("cannot write", scratch);
    ::close(fd);
    if (later(stat_of(scratch).st_ctim, changed)) break;
  }
  std::filesystem::remove(scratch);
}

void write_in_place(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  // Same length only, so the bytes overwrite the same inode from offset 0 and the size stays.
  if (std::filesystem::file_size(path) != bytes.size()) {
    throw std::runtime_error("not the size of " + path.string());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path);
  const bool written =
      ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!written) fail("cannot write", path);
}

}  // namespace

void change_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                 FileChange how) {
  let_file_clock_pass(path);
  switch (how) {
    case FileChange::written_in_place:
      write_in_place(path, bytes);
      return;
    case FileChange::written_keeping_mtime: {
      // Restoring the mtime (with UTIME_OMIT for atime) itself moves the change time, so only the
      // content and the change time differ afterwards.
      const timespec modified = stat_of(path).st_mtim;
      write_in_place(path, bytes);
      const timespec times[2] = {{0, UTIME_OMIT}, modified};
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("cannot set times of", path);
      return;
    }
    case FileChange::grown_keeping_mtime: {
      const struct stat before = stat_of(path);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const bool written =
          fd >= 0 &&
          ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
          ::ftruncate(fd, before.st_size + 1) == 0;
      if (fd >= 0) ::close(fd);
      if (!written) fail("cannot write", path);
      const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("cannot set times of", path);
      return;
    }
    case FileChange::written_renamed_away: {
      const std::filesystem::path away = path.string() + ".old";
      // The name is left without a file, and the inode that had it gets the new bytes under
      // path.old.
      std::filesystem::rename(path, away);
      write_in_place(away, bytes);
      return;
    }
    case FileChange::written_link_repointed: {
      // E.g. g.bin links to data/g.bin. Afterwards g.bin links to data/g.bin.copy, which holds the
      // old bytes, and data/g.bin holds the new ones.
      const std::filesystem::path file = std::filesystem::canonical(path);
      const std::filesystem::path copy = file.string() + ".copy";
      std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
      const std::filesystem::path link = path.string() + ".new";
      std::filesystem::create_symlink(copy, link);
      std::filesystem::rename(link, path);
      write_in_place(file, bytes);
      return;
    }
    case FileChange::access_time_set: {
      const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("cannot set times of", path);
      return;
    }
    case FileChange::mode_changed:
      if (::chmod(path.c_str(), 0444) != 0) fail("cannot change the mode of", path);
      return;
    case FileChange::hole_punched: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const bool punched =
          fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
      if (fd >= 0) ::close(fd);
      if (!punched) fail("cannot punch a hole into", path);
      return;
    }
    case FileChange::renamed_over:
      velorin_routing::util::replace_file(path, bytes);
      return;
    case FileChange::removed:
      std::filesystem::remove(path);
      return;
  }
}

}  // namespace test_support
