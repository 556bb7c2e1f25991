// A wait check (platform/WaitCheck.h) for the tests of the waits that honour
// one: it notes when it ran and asks to end the wait at given moments.
// Header only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/WaitCheck.h"

namespace lxtest {

class TTestWaitCheck {
 public:
  using Clock = std::chrono::steady_clock;

  // Each moment (after the check was made) ends the wait whose check runs
  // first at or after it; none: the check never ends a wait.
  explicit TTestWaitCheck(std::vector<std::chrono::milliseconds> interruptAt = {})
      : FStart(Clock::now()), FInterruptAt(std::move(interruptAt)) {}

  // Installed for the calling thread while the object lives.
  TWaitCheckScope Install() { return TWaitCheckScope(&TTestWaitCheck::Run, this); }

  int Calls() {
    std::lock_guard<std::mutex> guard(FLock);
    return static_cast<int>(FCalls.size());
  }
  int Interruptions() {
    std::lock_guard<std::mutex> guard(FLock);
    return static_cast<int>(FNext);
  }
  // The longest time without a call between the check's start and until.
  int64_t LongestGapMs(Clock::time_point until) {
    std::lock_guard<std::mutex> guard(FLock);
    Clock::time_point last = FStart;
    int64_t longest = 0;
    for (Clock::time_point t : FCalls) {
      if (t > until) break;
      longest = std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count());
      last = t;
    }
    return std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(until - last).count());
  }

 private:
  static bool Run(void* self) {
    auto* check = static_cast<TTestWaitCheck*>(self);
    std::lock_guard<std::mutex> guard(check->FLock);
    const Clock::time_point now = Clock::now();
    check->FCalls.push_back(now);
    if (check->FNext < check->FInterruptAt.size() && now - check->FStart >= check->FInterruptAt[check->FNext]) {
      ++check->FNext;
      return true;
    }
    return false;
  }

  std::mutex FLock;
  Clock::time_point FStart;
  std::vector<std::chrono::milliseconds> FInterruptAt;
  size_t FNext = 0;
  std::vector<Clock::time_point> FCalls;
};

}  // namespace lxtest
