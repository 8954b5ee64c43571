#include "util/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace velorin_routing::util {

namespace {

void report(std::string_view prefix, const Error& error) {
  const std::string text = std::string(prefix) + error_report(error);
  // Standard error may be the stream that fails: nothing more can be done then.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool hold_standard_descriptors(std::string_view prefix) {
  static constexpr const char* kNames[] = {"standard input", "standard output", "standard error"};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as those below are open by now. O_PATH: neither read
    // nor write works on it, as on the closed descriptor.
    if (::open("/dev/null", O_PATH) < 0) {
      const Error cause = os_error(errno);
      report(prefix,
             Error(std::string("Failed to open /dev/null in place of the closed ") + kNames[fd],
                   cause));
      return false;
    }
  }
  return true;
}

std::optional<Error> standard_output_failure() {
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && !std::ferror(stdout)) return std::nullopt;
  constexpr const char* kMessage = "Failed to write to standard output";
  if (flushed) return Error(kMessage);
  return Error(kMessage, os_error(err));
}

int exit_status_after_output(int status, std::string_view prefix) {
  const std::optional<Error> failure = standard_output_failure();
  if (!failure) return status;
  report(prefix, *failure);
  return status == 0 ? 1 : status;
}

}  // namespace velorin_routing::util
