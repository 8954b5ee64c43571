#pragma once
// Stopping a process at chosen system calls, to act while it waits there: what another program
// does at that very moment, without timing.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace test_support {

// What the stopped thread called: the system call's number and its arguments, in its own address
// space (which is this one: a pointer argument can be read).
struct SystemCall {
  long number = 0;
  std::array<std::uint64_t, 6> args{};
};

// From now on, the calling thread stops at each call of one of the system calls `numbers` until
// `at_call`, run in a thread of its own, has returned; the call then goes on as made. Meant for a
// child of the test (there is no way back). False when the kernel does not allow it.
bool pause_at_system_calls(const std::vector<long>& numbers,
                           std::function<void(const SystemCall&)> at_call);

}  // namespace test_support
