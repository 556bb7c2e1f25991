/*
 * Keeps one check and its context per thread; nested scopes swap the pair, and the wait helpers
 * read it without locking.
 */
#include "platform/WaitCheck.h"

const char* const SWaitInterrupted = "The wait was interrupted";

namespace {
// One thread-local record: one lookup per use.
struct TThreadCheck {
  TWaitCheckFunction Check = nullptr;
  void* Context = nullptr;
};
thread_local TThreadCheck tCheck;
}  // namespace

TWaitCheckScope::TWaitCheckScope(TWaitCheckFunction check, void* context) {
  TThreadCheck& t = tCheck;
  FPreviousCheck = t.Check;
  FPreviousContext = t.Context;
  t.Check = check;
  t.Context = context;
}

// Scopes must end in reverse order, on the thread that made them: this writes the current thread's
// record.
TWaitCheckScope::~TWaitCheckScope() {
  TThreadCheck& t = tCheck;
  t.Check = FPreviousCheck;
  t.Context = FPreviousContext;
}

bool WaitCheckInstalled() { return tCheck.Check != nullptr; }

bool WaitInterrupted() {
  const TThreadCheck& t = tCheck;
  return t.Check != nullptr && t.Check(t.Context);
}

int64_t WaitStepMs(int64_t timeoutMs) {
  if (tCheck.Check == nullptr) return timeoutMs;
  // With a check, -1 (no limit) and 250 both give 100, while 40 stays 40.
  return timeoutMs < 0 || timeoutMs > WaitCheckIntervalMs ? WaitCheckIntervalMs : timeoutMs;
}
