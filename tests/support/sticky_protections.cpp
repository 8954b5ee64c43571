/*
 * Reads the three kernel protection settings and, when any of them is 0 and the process is root,
 * sets all of them to 1 after starting a detached keeper process. The keeper holds the values read
 * before the change. Two pipes link the object and the keeper. When every write end of release is
 * closed, the keeper writes the old values back and exits. Its exit closes restored, and the
 * destructor waits for that end of file.
 */
#include "support/sticky_protections.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

namespace test_support {

namespace {

constexpr std::array<const char*, 3> kSettings = {"/proc/sys/fs/protected_symlinks",
                                                  "/proc/sys/fs/protected_regular",
                                                  "/proc/sys/fs/protected_fifos"};

// The setting's value as the file shows it ("0\n"), or "" when it cannot be read.
std::string read_setting(const char* file) {
  char value[16] = {};
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  // At most 15 bytes are read, and a read of zero bytes counts as unreadable, like a failed open.
  const ssize_t n = fd < 0 ? -1 : ::read(fd, value, sizeof value - 1);
  if (fd >= 0) ::close(fd);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : "";
}

bool write_setting(const char* file, const std::string& value) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  const bool written =
      fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  if (fd >= 0) ::close(fd);
  return written;
}

}  // namespace

StickyProtectionsOn::StickyProtectionsOn() {
  std::array<std::string, kSettings.size()> before;
  bool on = true;
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    before[i] = read_setting(kSettings[i]);
    if (before[i].empty()) {
      why_not_ = std::string("this kernel has no ") + kSettings[i];
      return;
    }
    // Values are compared as the file's text, newline included, so only a setting that reads
    // exactly "0\n" counts as off.
    on = on && before[i] != "0\n";
  }
  if (on) return;
  if (::geteuid() != 0) {
    why_not_ = "the sticky-directory protections are off, and only root may switch them on";
    return;
  }
  int release[2];
  int restored[2];
  if (::pipe2(release, O_CLOEXEC) != 0) {
    why_not_ = std::strerror(errno);
    return;
  }
  if (::pipe2(restored, O_CLOEXEC) != 0) {
    why_not_ = std::strerror(errno);
    ::close(release[0]);
    ::close(release[1]);
    return;
  }
  // The keeper is a grandchild in a session of its own: whatever ends the test's processes leaves
  // it to put the values back.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // The middle child exits at once so that the parent's waitpid returns. The orphaned grandchild
    // then belongs to no process of the test.
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(release[1]);
    ::close(restored[0]);
    char byte;
    // This loop ends only when every copy of release's write end is closed; the keeper closed its
    // own copy above.
    while (::read(release[0], &byte, 1) != 0) {
    }
    for (std::size_t i = 0; i < kSettings.size(); ++i) (void)write_setting(kSettings[i], before[i]);
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(restored[1]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    ::close(release[1]);
    ::close(restored[0]);
    why_not_ = "cannot start the process that puts the settings back";
    return;
  }
  // The descriptors are kept only once a keeper exists, so the destructor waits only when
  // something will answer. A failed write is reported in why_not_, and the keeper still restores
  // every value.
  release_ = release[1];
  restored_ = restored[0];
  for (const char* setting : kSettings) {
    if (!write_setting(setting, "1")) why_not_ = std::string("cannot write ") + setting;
  }
}

StickyProtectionsOn::~StickyProtectionsOn() {
  if (release_ < 0) return;
  ::close(release_);
  char byte;
  // End of file arrives when the keeper exits after restoring the values, because its exit closes
  // its copy of restored's write end.
  while (::read(restored_, &byte, 1) > 0) {
  }
  ::close(restored_);
}

}  // namespace test_support
