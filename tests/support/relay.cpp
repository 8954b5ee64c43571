/*
 * Relays TCP connections from the listener socket to an upstream IPv4 address, one thread per
 * connection, and records every byte the clients send. An acceptor thread takes connections until
 * the stop pipe's write end is closed. sent() closes it, joins the acceptor and then every
 * connection thread, and only then returns the record, so it waits for every relayed connection to
 * end. A test helper checks what a program run with standard output closed sent.
 */
#include "support/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

RecordingRelay::RecordingRelay(std::string host, std::uint16_t port)
    : upstream_host_(std::move(host)), upstream_port_(port) {
  // The stop pipe carries no data: closing its write end makes the read end report a hang-up to
  // poll.
  if (::listen(listener_.fd, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Joining through sent() is needed because destroying a joinable std::thread ends the program.
RecordingRelay::~RecordingRelay() {
  (void)sent();
  ::close(stop_[0]);
}

std::string RecordingRelay::sent() {
  if (stop_[1] >= 0) {
    ::close(stop_[1]);
    stop_[1] = -1;
    acceptor_.join();
  }
  // connections_ is read without the lock because its only writer, the acceptor, has been joined.
  // Each join waits until one side of that connection closes.
  for (std::thread& t : connections_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mutex_);
  return sent_;
}

void RecordingRelay::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listener_.fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { relay(client); });
  }
}

void RecordingRelay::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(upstream_port_);
  ::inet_pton(AF_INET, upstream_host_.c_str(), &a.sin_addr);
  // On a failed connect, the client is simply closed.
  if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Until either side ends its stream.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[65536];
    bool open = true;
    while (open && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        // Only client-to-server bytes are recorded.
        if (i == 0) {
          std::lock_guard lock(mutex_);
          sent_.append(buf, static_cast<std::size_t>(n));
        }
        // send may write part of the buffer, so it repeats until all n bytes are out. MSG_NOSIGNAL
        // turns a closed peer into an error instead of SIGPIPE.
        for (ssize_t done = 0; done < n && open;) {
          const ssize_t w =
              ::send(fds[1 - i].fd, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) open = false;
          done += w;
        }
      }
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

void expect_closed_output_sends_no_report(RecordingRelay& relay, const std::string& program,
                                          const std::vector<std::string>& args,
                                          const RunOptions& options) {
  const ProcessResult r = run_redirected(program, args, ">&-", options);
  EXPECT_EQ(r.status, 1);
  // The reason ("Bad file descriptor") follows when the last write was the one that failed.
  EXPECT_TRUE(r.err.starts_with("Error: Failed to write to standard output\n")) << r.err;
  // Called after the run, since it stops the relay and waits for its connections.
  const std::string sent = relay.sent();
  EXPECT_NE(sent.find("charging_stations"), std::string::npos);  // the relay was used
  EXPECT_EQ(sent.find("==="), std::string::npos);
}

}  // namespace test_support
