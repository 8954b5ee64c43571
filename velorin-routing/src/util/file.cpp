/*
 * Opens input files read-only and records, from one fstat of the open descriptor, the file's size,
 * its kind and a stamp of size and modification time; stamp_of takes that stamp again later, so a
 * caller can compare the two and tell whether the contents moved. InputFile owns the descriptor: a
 * move hands it over and leaves -1 behind, and the destructor or a move assignment closes it.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velorin_routing::util {

namespace {

FileStamp stamp_from(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_from(st);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      size(other.size),
      regular(other.regular),
      directory(other.directory),
      stamp(other.stamp) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the other's is taken over; the self check above
    // keeps a self-move from closing the only copy.
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    size = other.size;
    regular = other.regular;
    directory = other.directory;
    stamp = other.stamp;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd >= 0) ::close(fd);
}

InputFile open_input_file(const std::string& path) {
  // c_str() would end the path at an embedded NUL and open a shorter name, so such a path fails
  // with EINVAL before any open.
  if (path.find('\0') != std::string::npos) throw os_error(EINVAL);
  InputFile file;
  // O_NONBLOCK only matters for the open itself: reads of a regular file never wait.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) throw os_error(errno);
  struct stat st {};
  // Size and kind come from the open descriptor rather than the path, so they describe the very
  // file that was opened.
  if (::fstat(file.fd, &st) != 0) throw os_error(errno);
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.regular = S_ISREG(st.st_mode);
  file.directory = S_ISDIR(st.st_mode);
  file.stamp = stamp_from(st);
  return file;
}

Error not_regular_file_error(const InputFile& file) {
  return file.directory ? os_error(EISDIR) : Error("not a regular file");
}

}  // namespace velorin_routing::util
