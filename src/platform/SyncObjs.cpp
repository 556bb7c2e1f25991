/*
 * Builds events on a mutex and condition variable, threads on pthreads, and tick counts on the
 * monotonic clock. FMutex guards FSignaled, which SetEvent and ResetEvent change and WaitFor
 * tests. Start must succeed before WaitFor has a thread to join, and Terminate only raises a flag
 * that Execute has to poll.
 */
#include "platform/SyncObjs.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = true;
  }
  // One signal of an auto-reset event releases one waiter, so waking more would be wasted.
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(FMutex);
  FSignaled = false;
}

bool TEvent::IsSet() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FSignaled;
}

TWaitResult TEvent::WaitFor(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FMutex);
  auto ready = [this] { return FSignaled; };
  // INFINITE passed as uint32_t arrives as 4294967295, not -1, hence both tests.
  if (timeoutMs < 0 || timeoutMs == static_cast<int64_t>(INFINITE)) {
    FCond.wait(lock, ready);
  } else if (!FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return wrTimeout;
  }
  // Still under the lock, so no second waiter can take the same signal.
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

TThread::~TThread() {
  if (FStarted && !FJoined) {
    Terminate();
    WaitFor();
  }
}

void* TThread::ThreadProc(void* self) {
  auto* thread = static_cast<TThread*>(self);
  try {
    thread->Execute();
  } catch (...) {
    // A thread's failure must not end the process; Execute reports its own
    // errors to whoever waits for it.
  }
  thread->FFinished.store(true);
  return nullptr;
}

void TThread::Start() {
  LX_ASSERT(!FStarted, "Thread already started");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (FStackSize) {
    // pthreads refuses a stack below PTHREAD_STACK_MIN.
    size_t size = FStackSize < static_cast<size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : FStackSize;
    pthread_attr_setstacksize(&attr, size);
  }
  int rc = pthread_create(&FHandle, &attr, &TThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) RaiseLastOSError(rc);
  // Set only on success, so the destructor never joins a thread that was not created.
  FStarted = true;
}

void TThread::WaitFor() {
  if (!FStarted || FJoined) return;
  LX_ASSERT(!pthread_equal(FHandle, pthread_self()), "Thread cannot wait for itself");
  pthread_join(FHandle, nullptr);
  FJoined = true;
}

uint64_t TThread::CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

uint64_t GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
