#pragma once
// A TCP port of the loopback address that the tests hold for themselves.

#include <cstdint>

namespace test_support {

// A TCP socket bound to 127.0.0.1 at a port the system chose, closed when the object goes. While
// it lives no other program can take the port; it takes connections once `listen` is called on
// `fd`, and until then a client finds nothing listening there. Throws std::runtime_error when no
// port can be bound.
struct LoopbackSocket {
  LoopbackSocket();
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace test_support
