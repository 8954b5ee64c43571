#pragma once
// Opening input files without trusting what the path names: a FIFO would wait for a writer, a
// device such as /dev/zero never ends.

#include <cstdint>
#include <string>

#include "util/error.h"

namespace velorin_routing::util {

// An open file and what it was when opened; the descriptor closes when the record goes.
struct InputFile {
  int fd = -1;
  std::uint64_t size = 0;  // bytes
  bool regular = false;
  bool directory = false;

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
