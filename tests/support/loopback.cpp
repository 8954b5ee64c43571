/*
 * Opens an IPv4 stream socket and binds it to the loopback address with port zero so the system
 * picks a free port, then reads the chosen port back with getsockname; any failure closes the
 * descriptor and throws.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

LoopbackSocket::LoopbackSocket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is captured before close, which could overwrite it.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1: " + why);
  }
  port = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::close(fd); }

}  // namespace test_support
