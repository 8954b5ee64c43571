/*
 * Installs a seccomp filter on the calling thread that hands each listed system call to a
 * user-space listener. A detached thread receives those notifications, runs at_call on each and
 * then lets the call continue as made. The listener descriptor reaches that thread through a
 * promise, so the thread waits until installation has succeeded or failed.
 */
#include "support/system_call_pause.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

namespace test_support {

bool pause_at_system_calls(const std::vector<long>& numbers,
                           std::function<void(const SystemCall&)> at_call) {
  // The thread that answers is started before the filter exists, so its own calls go unstopped.
  std::promise<int> listener;
  std::thread([ready = listener.get_future(), at_call = std::move(at_call)]() mutable {
    const int fd = ready.get();
    // A failed installation passes -1, and the thread ends without serving.
    if (fd < 0) return;
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    // The kernel's records may be larger than this program knows them.
    std::vector<unsigned char> request(
        std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<unsigned char> response(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    for (;;) {
      // The kernel rejects a receive into a record that is not zeroed, so the buffer is cleared on
      // every round.
      std::fill(request.begin(), request.end(), 0);
      auto* call = reinterpret_cast<seccomp_notif*>(request.data());
      if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) continue;
      SystemCall made{call->data.nr, {}};
      std::copy(std::begin(call->data.args), std::end(call->data.args), made.args.begin());
      at_call(made);
      std::fill(response.begin(), response.end(), 0);
      auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
      answer->id = call->id;
      // With this flag the kernel runs the paused call itself instead of taking a result from the
      // answer.
      answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, answer);
    }
  }).detach();

  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const long number : numbers) {
    // When the number matches, the jump falls through to the next statement, which returns
    // USER_NOTIF. When it does not, the jump skips that statement to test the next number. A call
    // that matches none reaches the final ALLOW.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  int fd = -1;
  // Without CAP_SYS_ADMIN, the kernel accepts a filter only after no_new_privs is set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    fd = static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
  }
  listener.set_value(fd);
  return fd >= 0;
}

}  // namespace test_support
