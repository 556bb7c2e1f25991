// A check that the long waits of one thread run while they last, so that the
// thread's owner can end them: the Python layer installs one while it has
// released the interpreter lock, and it reports an interruption when a signal
// handler raised (Ctrl-C).
//
// A wait that honours the check (socket waits, connects, the waits for a lock
// or a pool place) sleeps at most WaitCheckIntervalMs at a time, and after a
// signal woke it, and runs the check in between; when the check reports an
// interruption the wait ends with its own "interrupted" result (EINTR for the
// socket calls). Without a check installed a wait sleeps as long as it was
// asked to, as it always did. Threads of the library (the row reader, the
// pool's validation thread) never have one.
#pragma once

#include <cstdint>

#include "platform/SysUtils.h"

constexpr int64_t WaitCheckIntervalMs = 100;

// True: the caller asks to end the wait. Runs on the waiting thread; it must
// not throw.
using TWaitCheckFunction = bool (*)(void* context);

// Installs check for the calling thread for the life of the object; the one
// installed before comes back at the end.
class TWaitCheckScope {
 public:
  TWaitCheckScope(TWaitCheckFunction check, void* context);
  ~TWaitCheckScope();
  TWaitCheckScope(const TWaitCheckScope&) = delete;
  TWaitCheckScope& operator=(const TWaitCheckScope&) = delete;

 private:
  TWaitCheckFunction FPreviousCheck;
  void* FPreviousContext;
};

// A check is installed for the calling thread.
[[nodiscard]] bool WaitCheckInstalled();
// Runs the calling thread's check: True when it asks to end the wait (False
// without a check).
[[nodiscard]] bool WaitInterrupted();
// The longest sleep of one step of a wait that has timeoutMs milliseconds
// left (< 0: no limit): all of it without a check, else at most
// WaitCheckIntervalMs (-1 stays -1 without a check).
[[nodiscard]] int64_t WaitStepMs(int64_t timeoutMs);

// Raised by waits that have no result of their own to report it (a wait for
// a pool place) when the check asked to end them.
extern const char* const SWaitInterrupted;  // "The wait was interrupted"
class EWaitInterrupted : public Exception {
 public:
  LX_CLASS(EWaitInterrupted, Exception)
  EWaitInterrupted() : Exception(SWaitInterrupted) {}
};
