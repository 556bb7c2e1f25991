// How the module lets other Python threads run while it waits: the
// interpreter lock is released around every call into the library that can
// wait (on the server, on a lock, for a pool place) and taken back before any
// Python object is touched again. Meanwhile the waits of the main thread wake
// for signals: a handler that raises (Ctrl-C) ends the wait, the running
// statement is cancelled, and that exception is what the call raises.
//
// And the lock that serialises the use of one connection by the threads that
// share it: every call that uses a connection or one of its cursors holds it.
#pragma once

#include "python/Python_Types.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/WaitCheck.h"

// The interpreter lock released for the life of the object (the calling
// thread holds it when the object is made, and holds it again when it goes).
// No Python object may be read or written meanwhile. On the main thread of
// the main interpreter the waits of the library run the signal handlers
// every WaitCheckIntervalMs (the interpreter lock taken for that moment); an
// exception one of them raises is kept for the thread (RaisePendingInterruption)
// and ends the wait.
class TPyUnlocked {
 public:
  // interruptible False: the waits run no signal handlers (clean-up that must
  // complete, such as a deallocation).
  explicit TPyUnlocked(bool interruptible = true);
  ~TPyUnlocked();
  TPyUnlocked(const TPyUnlocked&) = delete;
  TPyUnlocked& operator=(const TPyUnlocked&) = delete;

 private:
  static bool CheckSignals(void* context);

  PyThreadState* FState = nullptr;  // nil: the lock was not held (nothing released)
  std::optional<TWaitCheckScope> FScope;
};

// Registers the hook that stops the library calls of other threads from
// taking the interpreter lock back once the interpreter ends (once, in the
// main interpreter; with the lock; raises EPythonError on failure).
void InitInterpreterEnd();

// For its life the waits of the calling thread run no signal handlers, also
// where a call would let them (the deallocation of an object completes).
class TPyUninterruptible {
 public:
  TPyUninterruptible();
  ~TPyUninterruptible();
  TPyUninterruptible(const TPyUninterruptible&) = delete;
  TPyUninterruptible& operator=(const TPyUninterruptible&) = delete;
};

// The calling thread holds the interpreter lock (of a running interpreter).
[[nodiscard]] bool HoldsInterpreterLock();

// True when a signal handler raised during a wait of this thread and the
// exception was not raised yet.
[[nodiscard]] bool InterruptionPending();
// With the interpreter lock: the kept exception becomes the Python error (it
// replaces one that is set) and True is answered; False when none is kept.
bool RaisePendingInterruption();

// Runs body with the interpreter lock released and answers its failure,
// which the callers below raise once the lock is taken back.
template <class F>
std::exception_ptr RunWithoutInterpreterLock(F&& body) {
  TPyUnlocked unlocked;
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Runs body with the interpreter lock released. A failure of body is raised
// again once the lock is taken back; an interruption of its waits (a signal
// handler that raised) takes its place: that exception is set as the Python
// error and EPythonError raised. The library finished what the wait belonged
// to first (a cancelled statement's answer is read).
template <class F>
void PyUnlocked(F&& body) {
  if (!HoldsInterpreterLock()) {
    body();
    return;
  }
  const std::exception_ptr failure = RunWithoutInterpreterLock(body);
  if (RaisePendingInterruption()) throw EPythonError();
  if (failure) std::rethrow_exception(failure);
}

// The same for clean-up that runs while a failure is reported: an
// interruption stays kept for the Python entry point, which raises it.
template <class F>
void PyUnlockedKeepInterruption(F&& body) {
  if (const std::exception_ptr failure = RunWithoutInterpreterLock(body)) std::rethrow_exception(failure);
}

// Finishes a Python entry point: when an interruption is kept, its exception
// is raised and failValue answered (a result made meanwhile is released).
template <class R>
R FinishWithInterruption(R result, R failValue) {
  if (!InterruptionPending()) return result;
  if constexpr (std::is_same_v<R, PyObject*>) Py_XDECREF(result);
  RaisePendingInterruption();
  return failValue;
}

// The lock that serialises the use of one connection. It is shared: a thread
// that waits for it keeps it alive while the connection is closed by
// another. It is re-entrant for the thread that holds it (Python code that
// runs during a call, such as a parameter's __str__, may use the connection
// again), but not from a signal handler that runs inside a wait of the
// library (the connection is in the middle of an exchange then).
class TPythonConnectionLock {
 public:
  TPythonConnectionLock() = default;
  TPythonConnectionLock(const TPythonConnectionLock&) = delete;
  TPythonConnectionLock& operator=(const TPythonConnectionLock&) = delete;
  ~TPythonConnectionLock();

  // Takes the lock when it is free or held by the caller; never waits.
  [[nodiscard]] bool TryEnter();
  // Waits for the lock (the interpreter lock released by the caller); with
  // interruptible, the wait runs the thread's wait check and False is
  // answered when it ended the wait.
  [[nodiscard]] bool Enter(bool interruptible);
  // Leaves once. With deferred, the outermost use that finds deferred
  // objects takes them instead and answers False: it frees them (with the
  // interpreter lock) and leaves again.
  bool Leave(std::vector<std::unique_ptr<TObject>>* deferred = nullptr);
  [[nodiscard]] bool HeldByCaller();
  [[nodiscard]] bool HeldByOther();

  // Keeps object (a cursor dropped while the holder's exchange runs) until
  // the holder's outermost use ends; then it is freed, with the interpreter
  // lock, before the lock is left.
  void Defer(std::unique_ptr<TObject> object);

 private:
  std::mutex FMutex;
  std::condition_variable FReleased;
  std::thread::id FOwner;
  int32_t FDepth = 0;
  int32_t FWaiters = 0;
  std::vector<std::unique_ptr<TObject>> FDeferred;
};

// True while the calling thread runs signal handlers from inside a wait of
// the library.
[[nodiscard]] bool InsideSignalCheck();

// A Python call's use of a connection: its lock, taken at once when it can
// be, else waited for with the interpreter lock released, and left (after
// the deferred objects are freed) when the object goes. Raises
// EPythonClassError (ProgrammingError) when called from a signal handler
// inside a wait of this connection, and EPythonError (the signal handler's
// exception set) when the wait was interrupted.
class TConnectionUse {
 public:
  explicit TConnectionUse(std::shared_ptr<TPythonConnectionLock> lock, bool interruptible = true);
  ~TConnectionUse();
  TConnectionUse(const TConnectionUse&) = delete;
  TConnectionUse& operator=(const TConnectionUse&) = delete;
  TPythonConnectionLock& GetLock() const { return *FLock; }

 private:
  std::shared_ptr<TPythonConnectionLock> FLock;
};
