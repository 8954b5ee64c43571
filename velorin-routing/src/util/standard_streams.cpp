#include "util/standard_streams.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace velorin_routing::util {

namespace {

// The system's reason of the last write or flush of standard output that failed here. Standard
// output drops the bytes of a failed write, so a flush at the end may succeed and no longer tell
// why.
std::atomic<int> g_output_error{0};

// Set once a caller has reported standard output's failure itself.
std::atomic<bool> g_output_failure_taken{false};

std::atomic<bool> g_reports_to_error{false};

void note_output_error() { g_output_error.store(errno, std::memory_order_relaxed); }

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A descriptor to hold in place of a closed one, open as a path only: neither read nor write
// works on it, as on the closed descriptor. It leads to an unnamed file of its own, which no name
// but the descriptor's own link in /proc (/dev/stderr) reaches, so that an output file named on
// the command line is never taken for it; to /dev/null where no such file can be made.
int stand_in_descriptor() {
  const Descriptor unnamed{::memfd_create("closed", MFD_CLOEXEC)};
  if (unnamed.fd >= 0) {
    const int held = ::open(fmt::format("/proc/self/fd/{}", unnamed.fd).c_str(), O_PATH);
    if (held >= 0) return held;
  }
  return ::open("/dev/null", O_PATH);
}

}  // namespace

bool set_up_standard_streams(std::string_view prefix) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  static constexpr const char* kNames[] = {"standard input", "standard output", "standard error"};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = stand_in_descriptor();
    if (held < 0) {
      const Error cause = os_error(errno);
      report_error(
          Error(std::string("Failed to open /dev/null in place of the closed ") + kNames[fd],
                cause),
          1, prefix);
      return false;
    }
    // Numbers above this one may be free too (the closed ones still to come).
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  return true;
}

std::optional<Error> standard_output_failure() {
  if (flush_standard_output() && !std::ferror(stdout)) return std::nullopt;
  if (g_output_failure_taken.load(std::memory_order_relaxed)) return std::nullopt;
  constexpr const char* kMessage = "Failed to write to standard output";
  const int err = g_output_error.load(std::memory_order_relaxed);
  if (err == 0) return Error(kMessage);
  return Error(kMessage, os_error(err));
}

std::optional<Error> take_standard_output_failure() {
  std::optional<Error> failure = standard_output_failure();
  if (failure) g_output_failure_taken.store(true, std::memory_order_relaxed);
  return failure;
}

bool standard_output_reader_gone() noexcept {
  if (g_output_error.load(std::memory_order_relaxed) == EPIPE) return true;
  // A write through another stream on the same descriptor (std::cout) leaves no reason here; the
  // pipe itself tells that its reader has gone.
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

int exit_status_after_output(int status, std::string_view prefix) {
  const std::optional<Error> failure = standard_output_failure();
  if (!failure || standard_output_reader_gone()) return status;
  report_error(*failure, 1, prefix);
  return status == 0 ? 1 : status;
}

void write_standard_output(std::string_view text) noexcept {
  if (g_reports_to_error.load(std::memory_order_relaxed)) {
    write_standard_error(text);
    return;
  }
  write_document_to_standard_output(text);
}

void reports_to_standard_error() noexcept {
  g_reports_to_error.store(true, std::memory_order_relaxed);
}

void write_document_to_standard_output(std::string_view text) noexcept {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_output_error();
}

bool flush_standard_output() noexcept {
  if (std::fflush(stdout) == 0) return true;
  note_output_error();
  return false;
}

void write_standard_error(std::string_view text) noexcept {
  // Standard error is the last resort: when it fails, nothing more can be done.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int report_error(const Error& error, int status, std::string_view prefix) noexcept {
  // What the run printed so far comes before the report on the other stream.
  flush_standard_output();
  try {
    write_standard_error(std::string(prefix) + error_report(error));
  } catch (const std::exception&) {
    // No memory left even for the report: the status still tells.
  }
  return status;
}

int report_error(const std::exception& error, int status, std::string_view prefix) noexcept {
  if (const auto* chain = dynamic_cast<const Error*>(&error)) {
    return report_error(*chain, status, prefix);
  }
  try {
    return report_error(Error(error.what()), status, prefix);
  } catch (const std::exception&) {
    return status;
  }
}

}  // namespace velorin_routing::util
