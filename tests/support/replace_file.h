#pragma once
// Writing a file whole or not at all. The new contents go to a temporary file beside the target,
// which is synced and then renamed over the target: a reader that has the old file open or mapped
// keeps the old contents, and a write that fails (a full disk, a file size limit) leaves the
// target as it was, and so does a hang-up, Ctrl-C or `kill` (SIGHUP, SIGINT, SIGTERM): the
// temporary file is removed before the signal ends the process. A target that exists and is not a
// regular file (a device, a pipe) is written in place. Failures are util::Error "Cannot write
// {path}" (or "Cannot create {path}" for a new file) over the system's message, `path` as the
// caller gave it; a target whose directory takes no temporary file says so between the two.

#include <filesystem>
#include <functional>
#include <ostream>
#include <span>

namespace test_support {

// Calls `write` with a stream on the new contents; the file takes their place once `write`
// returns. An exception from `write` discards the new contents.
void replace_file(const std::filesystem::path& path,
                  const std::function<void(std::ostream&)>& write);

void replace_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);

}  // namespace test_support
