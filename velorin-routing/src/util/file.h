#pragma once
// Opening input files without trusting what the path names: a FIFO would wait for a writer, a
// device such as /dev/zero never ends.

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace velorin_routing::util {

// What an open file's contents were at a moment: its size and when they last changed, to the
// nanosecond (as fine as the file system keeps it). Writing, truncating or punching a file moves
// the modification time. Reading it, or changing only its attributes (access time, owner, mode,
// links), does not; neither does a writer that sets the modification time back (`touch -r`).
struct FileStamp {
  std::uint64_t size = 0;  // bytes
  std::int64_t modified_s = 0, modified_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the open file `fd`; nothing when it cannot be looked at.
std::optional<FileStamp> stamp_of(int fd);

// An open file and what it was when opened; the descriptor closes when the record goes.
struct InputFile {
  int fd = -1;
  std::uint64_t size = 0;  // bytes
  bool regular = false;
  bool directory = false;
  FileStamp stamp;

  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();
};

// Opens `path` for reading without blocking. Errors carry the system's message ("No such file or
// directory"); the caller adds which file it is.
InputFile open_input_file(const std::string& path);

// Why a file that must be a regular file cannot be read: "Is a directory" or "not a regular file".
Error not_regular_file_error(const InputFile& file);

}  // namespace velorin_routing::util
