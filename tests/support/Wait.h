// Waits of the tests on what they expect (a condition, a thread that has
// reached its wait), each with a generous upper bound, in place of fixed
// sleeps that a loaded machine or a sanitizer build outlasts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <thread>
#include <vector>

namespace lxtest {

// The upper bound of a wait that normally ends at once.
constexpr std::chrono::milliseconds WaitLimit{20000};

// Checks cond every millisecond until it holds or timeout has passed;
// answers whether it held.
template <class TCond>
bool WaitUntil(TCond cond, std::chrono::milliseconds timeout = WaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The kernel's id of the calling thread.
pid_t ThisThreadId();
// The ids of this process's threads.
std::vector<pid_t> ThreadIds();
// True while the thread of this process sleeps in the kernel: in a wait on
// a lock, an event or a condition, in poll or in a read (state "S").
bool ThreadIsBlocked(pid_t tid);
// Waits until the thread blocks; False after timeout.
bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds timeout = WaitLimit);

}  // namespace lxtest
