// Threads, locks, events and tick counts of our platform layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>

#include "platform/SysUtils.h"

// A re-entrant lock.
class TCriticalSection : public TObject {
 public:
  LX_CLASS(TCriticalSection, TObject)
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  [[nodiscard]] bool TryEnter() { return FMutex.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }
  // For std::lock_guard and std::unique_lock.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex FMutex;
};

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// A manual- or auto-reset event.
class TEvent : public TObject {
 public:
  LX_CLASS(TEvent, TObject)
  explicit TEvent(bool manualReset = true, bool initialState = false)
      : FManualReset(manualReset), FSignaled(initialState) {}
  void SetEvent();
  void ResetEvent();
  // Waits up to timeoutMs milliseconds; INFINITE (or any negative value
  // passed as int64) waits without limit. An auto-reset event is reset by the
  // wait it releases.
  TWaitResult WaitFor(int64_t timeoutMs = -1);
  bool IsSet();

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignaled;
};

// A joinable thread running Execute, with a given stack size. Derived
// classes stop and join the thread in their own destructor (Terminate, then
// WaitFor) before their members go; the base destructor joins as a last
// resort.
class TThread : public TObject {
 public:
  LX_CLASS(TThread, TObject)
  explicit TThread(size_t stackSize = 0) : FStackSize(stackSize) {}
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  ~TThread() override;

  // Starts Execute on a new thread; raises EOSError when it cannot.
  void Start();
  void Terminate() { FTerminated.store(true); }
  bool GetTerminated() const { return FTerminated.load(); }
  // Joins the thread; returns at once when it was never started.
  void WaitFor();
  bool GetFinished() const { return FFinished.load(); }
  bool GetStarted() const { return FStarted; }
  static uint64_t CurrentThreadId();

 protected:
  virtual void Execute() = 0;

 private:
  static void* ThreadProc(void* self);
  size_t FStackSize;
  pthread_t FHandle{};
  bool FStarted = false;
  bool FJoined = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
};

// Monotonic milliseconds; the 32-bit count wraps like the system's tick count.
uint32_t GetTickCount();
uint64_t GetTickCount64();
// Sleeps for the given number of milliseconds.
void Sleep(uint32_t ms);
