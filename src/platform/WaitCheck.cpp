#include "platform/WaitCheck.h"

const char* const SWaitInterrupted = "The wait was interrupted";

namespace {
thread_local TWaitCheckFunction tCheck = nullptr;
thread_local void* tContext = nullptr;
}  // namespace

TWaitCheckScope::TWaitCheckScope(TWaitCheckFunction check, void* context)
    : FPreviousCheck(tCheck), FPreviousContext(tContext) {
  tCheck = check;
  tContext = context;
}

TWaitCheckScope::~TWaitCheckScope() {
  tCheck = FPreviousCheck;
  tContext = FPreviousContext;
}

bool WaitCheckInstalled() { return tCheck != nullptr; }

bool WaitInterrupted() { return tCheck != nullptr && tCheck(tContext); }

int64_t WaitStepMs(int64_t timeoutMs) {
  if (tCheck == nullptr) return timeoutMs;
  return timeoutMs < 0 || timeoutMs > WaitCheckIntervalMs ? WaitCheckIntervalMs : timeoutMs;
}
