#include "util/mapping_fault.h"

#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace velorin_routing::util {

namespace {

// Everything the handler reads lives in fixed storage and is published through lock-free atomics:
// a signal handler may neither allocate nor take a lock.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};  // 0 while the slot holds no mapping
  std::atomic<std::uint64_t> size{0};
  std::atomic<const std::string*> report{nullptr};
};

constexpr std::size_t kSlots = 32;
std::array<Slot, kSlots> g_slots;

struct sigaction g_previous {};
std::atomic<bool> g_installed{false};

// Standard output's buffer, owned here so that the handler knows where the pending bytes start.
char g_stdout_buffer[BUFSIZ];
std::atomic<bool> g_stdout_owned{false};

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

const std::string* report_for(std::uintptr_t address) {
  for (const Slot& slot : g_slots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin != 0 && address >= begin &&
        address - begin < slot.size.load(std::memory_order_relaxed)) {
      return slot.report.load(std::memory_order_relaxed);
    }
  }
  return nullptr;
}

void on_bus_error(int signal, siginfo_t* info, void*) {
  // The address means something only for a fault the kernel raised, not for a signal sent.
  const std::string* report =
      info->si_code > 0 ? report_for(reinterpret_cast<std::uintptr_t>(info->si_addr)) : nullptr;
  if (report != nullptr) {
    // What the run printed so far, then the report, as the top level flushes before reporting.
    // The pending count is read without a lock; a fault never strikes inside a stdio call, since
    // no mapped byte is handed to stdio unformatted.
    if (g_stdout_owned.load(std::memory_order_relaxed)) {
      write_all(STDOUT_FILENO, g_stdout_buffer, __fpending(stdout));
    }
    write_all(STDERR_FILENO, report->data(), report->size());
    ::_exit(1);
  }
  // Not a registered mapping: the previous disposition takes over. A fault repeats as soon as
  // the instruction runs again; a signal sent by a process is raised again.
  const int saved_errno = errno;
  ::sigaction(SIGBUS, &g_previous, nullptr);
  if (info->si_code <= 0) ::raise(signal);
  errno = saved_errno;
}

}  // namespace

MappingFaultReport::MappingFaultReport(const void* data, std::uint64_t size, std::string report)
    : report_(std::make_unique<const std::string>(std::move(report))) {
  if (data == nullptr || size == 0) return;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    bool expected = false;
    if (!slot.taken.compare_exchange_strong(expected, true)) continue;
    slot.size.store(size, std::memory_order_relaxed);
    slot.report.store(report_.get(), std::memory_order_relaxed);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

MappingFaultReport::MappingFaultReport(MappingFaultReport&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)), report_(std::move(other.report_)) {}

MappingFaultReport& MappingFaultReport::operator=(MappingFaultReport&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
    report_ = std::move(other.report_);
  }
  return *this;
}

MappingFaultReport::~MappingFaultReport() { release(); }

void MappingFaultReport::release() {
  if (slot_ < 0) return;
  Slot& slot = g_slots[static_cast<std::size_t>(slot_)];
  slot.begin.store(0, std::memory_order_release);
  slot.report.store(nullptr, std::memory_order_relaxed);
  slot.taken.store(false, std::memory_order_release);
  slot_ = -1;
}

void exit_on_mapping_faults() {
  if (g_installed.exchange(true)) return;
  // The mode and size stdio would pick by itself: line by line on a terminal, else in blocks of
  // BUFSIZ or the file's smaller preferred size.
  const int mode = ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF;
  std::size_t size = sizeof g_stdout_buffer;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) == 0 && st.st_blksize > 0 &&
      static_cast<std::size_t>(st.st_blksize) < size) {
    size = static_cast<std::size_t>(st.st_blksize);
  }
  if (std::setvbuf(stdout, g_stdout_buffer, mode, size) == 0) {
    g_stdout_owned.store(true, std::memory_order_relaxed);
  }
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace velorin_routing::util
