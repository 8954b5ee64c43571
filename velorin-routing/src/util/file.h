#pragma once
// Opening input files without trusting what the path names: a FIFO would wait for a writer, a
// device such as /dev/zero never ends.

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace velorin_routing::util {

// Which file a path names and when its contents or attributes last changed, to the nanosecond.
// Writing, truncating or punching a file moves both times; a writer may set the modification time
// back (`touch -r`), never the change time, which also moves on `chmod` and on adding or removing
// a name of the file. Times are as fine as the file system keeps them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;  // bytes
  std::int64_t modified_s = 0, modified_ns = 0;
  std::int64_t changed_s = 0, changed_ns = 0;

  bool same_file(const FileStamp& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path` names now, following links; nothing when it names none or cannot be
// looked at.
std::optional<FileStamp> stamp_of(const std::string& path);

// An open file and what it was when opened; the descriptor closes when the record goes.
struct InputFile {
  int fd = -1;
  std::uint64_t size = 0;  // bytes
  bool regular = false;
  bool directory = false;
  FileStamp stamp;

  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();
};

// Opens `path` for reading without blocking. Errors carry the system's message ("No such file or
// directory"); the caller adds which file it is.
InputFile open_input_file(const std::string& path);

// Why a file that must be a regular file cannot be read: "Is a directory" or "not a regular file".
Error not_regular_file_error(const InputFile& file);

}  // namespace velorin_routing::util
