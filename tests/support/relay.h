#pragma once
// A TCP relay on the loopback address in front of a server: it passes every connection through in
// both directions and keeps what the clients sent, to show what reached a database connection.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

namespace test_support {

class RecordingRelay {
 public:
  // Listens on 127.0.0.1 at a free port; each connection is relayed to `host`:`port` (an IPv4
  // address).
  RecordingRelay(std::string host, std::uint16_t port);
  ~RecordingRelay();
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  std::uint16_t port() const { return listener_.port; }
  // Stops taking connections, waits until those taken have ended (their clients have closed
  // them) and returns all the bytes the clients sent, in the order they arrived.
  std::string sent();

 private:
  void accept_loop();
  void relay(int client);

  std::string upstream_host_;
  std::uint16_t upstream_port_;
  LoopbackSocket listener_;
  int stop_[2] = {-1, -1};  // a pipe whose closed write end stops the accepting thread
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::string sent_;
};

// Runs `program` with `args` and its standard output closed, its database target being `relay`,
// and checks what a closed output must give: status 1, an error that names standard output, and
// no report among the bytes that reached the server (which the run did use for its stations).
void expect_closed_output_sends_no_report(RecordingRelay& relay, const std::string& program,
                                          const std::vector<std::string>& args,
                                          const RunOptions& options);

}  // namespace test_support
