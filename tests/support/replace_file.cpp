#include "support/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <streambuf>
#include <string>
#include <utility>

#include "util/error.h"

namespace test_support {

namespace util = velorin_routing::util;

namespace {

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
    const char* p = pbase();
    while (error_ == 0 && p < pptr()) {
      const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error_ = n < 0 ? errno : EIO;
      if (n > 0) p += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; false with errno set when the close reports a failed write.
  bool close() { return ::close(std::exchange(fd, -1)) == 0; }
};

[[noreturn]] void cannot_write(const std::filesystem::path& path, int err) {
  throw util::Error(fmt::format("Cannot write {}", path.string()), util::os_error(err));
}

// Runs `write` on a stream over `fd`; the first failed write of the stream throws.
void write_through(int fd, const std::filesystem::path& path,
                   const std::function<void(std::ostream&)>& write) {
  FdBuffer buffer(fd);
  std::ostream out(&buffer);
  try {
    write(out);
    out.flush();
  } catch (...) {
    // A writer may report the failed stream in words of its own; the system's reason says more.
    if (buffer.error() != 0) cannot_write(path, buffer.error());
    throw;
  }
  if (buffer.error() != 0) cannot_write(path, buffer.error());
  if (!out) cannot_write(path, EIO);
}

// A new file beside `target`, created exclusively so two writers never share one.
std::filesystem::path create_temporary(const std::filesystem::path& target, Descriptor& file) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = target;
    temp.replace_filename(
        fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1)));
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd >= 0) return temp;
    if (errno != EEXIST || attempt == 100) {
      throw util::Error(fmt::format("Cannot create {}", target.string()), util::os_error(errno));
    }
  }
}

}  // namespace

void replace_file(const std::filesystem::path& path,
                  const std::function<void(std::ostream&)>& write) {
  std::filesystem::path target = path;
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    Descriptor file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (file.fd < 0) {
      throw util::Error(fmt::format("Cannot create {}", path.string()), util::os_error(errno));
    }
    write_through(file.fd, path, write);
    if (!file.close()) cannot_write(path, errno);
    return;
  }
  // Through a symbolic link the file it names is replaced, as a write in place would change it.
  if (exists) target = std::filesystem::canonical(path);

  Descriptor file;
  const std::filesystem::path temp = create_temporary(target, file);
  try {
    write_through(file.fd, path, write);
    if (exists) (void)::fchmod(file.fd, existing.st_mode & 07777);
    // Data first, then the name: after a crash the target holds the old or the new contents.
    if (::fsync(file.fd) != 0 || !file.close()) cannot_write(path, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) cannot_write(path, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Makes the rename itself durable; some file systems cannot sync a directory, which is harmless.
  Descriptor dir{::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) (void)::fsync(dir.fd);
}

void replace_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  replace_file(path, [&](std::ostream& out) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  });
}

}  // namespace test_support
