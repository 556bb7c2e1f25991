#include "python/Python_Threads.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "python/Python_Errors.h"

namespace {

// The exception a signal handler raised during a wait of this thread, until
// the entry point raises it.
struct TKeptError {
#if PY_VERSION_HEX < 0x030C0000
  PyObject* Type = nullptr;
  PyObject* Traceback = nullptr;
#endif
  PyObject* Value = nullptr;

  bool Holds() const { return Value != nullptr; }
  // Takes the raised exception (the Python error is cleared).
  void Take() {
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Fetch(&Type, &Value, &Traceback);
    PyErr_NormalizeException(&Type, &Value, &Traceback);
#else
    Value = PyErr_GetRaisedException();
#endif
  }
  // Sets it as the Python error and forgets it.
  void Restore() {
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Restore(Type, Value, Traceback);
    Type = Traceback = nullptr;
#else
    PyErr_SetRaisedException(Value);
#endif
    Value = nullptr;
  }
};

// The thread's state, in one record (one lookup per use).
struct TThreadState {
  TKeptError Interruption;
  int32_t InSignalCheck = 0;
  int32_t Uninterruptible = 0;
};
thread_local TThreadState tThread;

// The thread identifier of the main thread, where signal handlers run: read
// once from the threading module (0 when it cannot be read; then every
// thread checks, which does nothing on the others).
std::atomic<unsigned long> gMainThread{0};
bool gMainThreadKnown = false;  // with the interpreter lock

// With the interpreter lock.
void LearnMainThread() {
  if (!gMainThreadKnown) {
    gMainThreadKnown = true;
    TPyErrorKeeper keeper;
    TPyRef threading(PyImport_ImportModule("threading"));
    TPyRef main(threading ? PyObject_CallMethod(threading.Get(), "main_thread", nullptr) : nullptr);
    TPyRef ident(main ? PyObject_GetAttrString(main.Get(), "ident") : nullptr);
    unsigned long id = ident && PyLong_Check(ident.Get()) ? PyLong_AsUnsignedLong(ident.Get()) : 0;
    if (PyErr_Occurred()) {
      PyErr_Clear();
      id = 0;
    }
    gMainThread.store(id);
  }
}

bool SignalsHandledHere() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  const unsigned long main = gMainThread.load();
  return main == 0 || PyThread_get_thread_ident() == main;
}

// The end of the interpreter. A call of a (daemon) thread that takes the
// interpreter lock back once the interpreter has begun to end is made to
// exit inside that call, in the middle of the library's frames, which ends
// the process. So the interpreter's exit hook, which runs before that while
// such threads still run, marks the end and, the lock released, lets every
// call that is already taking the lock back have it; a call that comes back
// from the library after the mark stops before it takes the lock, until the
// process ends. The thread that ends the interpreter goes on.
std::atomic<bool> gEnding{false};
std::atomic<unsigned long> gEndingThread{0};
std::atomic<int32_t> gTakingBack{0};  // calls between the mark's check and the lock

PyObject* EndLibraryCalls(PyObject*, PyObject*) {
  gEndingThread.store(PyThread_get_thread_ident());
  gEnding.store(true);
  Py_BEGIN_ALLOW_THREADS
  while (gTakingBack.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef gEndLibraryCallsDef = {"_end_library_calls", EndLibraryCalls, METH_NOARGS, nullptr};

}  // namespace

// ---- the interpreter lock released

bool HoldsInterpreterLock() { return Py_IsInitialized() && PyGILState_Check() != 0; }

TPyUninterruptible::TPyUninterruptible() { ++tThread.Uninterruptible; }
TPyUninterruptible::~TPyUninterruptible() { --tThread.Uninterruptible; }

TPyUnlocked::TPyUnlocked(bool interruptible) {
  // Nothing to release once the interpreter is gone, or on a thread that
  // does not hold it.
  if (!HoldsInterpreterLock()) return;
  LearnMainThread();
  const bool check = interruptible && tThread.Uninterruptible == 0 && SignalsHandledHere();
  FState = PyEval_SaveThread();
  // Without a check of its own the waits run none (not one of an enclosing
  // release either: a signal handler may be what runs this).
  if (check)
    FScope.emplace(&TPyUnlocked::CheckSignals, this);
  else
    FScope.emplace(nullptr, nullptr);
}

TPyUnlocked::~TPyUnlocked() {
  FScope.reset();
  if (FState == nullptr) return;
  // See gEnding: the check and the count come before the lock is taken.
  gTakingBack.fetch_add(1);
  if (gEnding.load() && PyThread_get_thread_ident() != gEndingThread.load()) {
    gTakingBack.fetch_sub(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(FState);
  gTakingBack.fetch_sub(1);
}

void InitInterpreterEnd() {
  // Only the main interpreter ends with daemon threads still running.
  static bool registered = false;
  if (registered || PyInterpreterState_Get() != PyInterpreterState_Main()) return;
  TPyRef atexit(PyCheck(PyImport_ImportModule("atexit")));
  TPyRef hook(PyCheck(PyCFunction_New(&gEndLibraryCallsDef, nullptr)));
  TPyRef done(PyCheck(PyObject_CallMethod(atexit.Get(), "register", "O", hook.Get())));
  registered = true;
}

bool TPyUnlocked::CheckSignals(void* context) {
  auto* self = static_cast<TPyUnlocked*>(context);
  PyEval_RestoreThread(self->FState);
  bool raised = false;
  {
    // An error set already (none is, normally) stays as it was.
    TPyErrorKeeper keeper;
    TThreadState& thread = tThread;
    ++thread.InSignalCheck;
    raised = PyErr_CheckSignals() < 0;
    --thread.InSignalCheck;
    if (raised) {
      if (!thread.Interruption.Holds()) {
        thread.Interruption.Take();
      } else {
        // The first interruption is the one raised.
        PyErr_Clear();
      }
    }
  }
  self->FState = PyEval_SaveThread();
  return raised;
}

bool InterruptionPending() { return tThread.Interruption.Holds(); }

bool RaisePendingInterruption() {
  TKeptError& kept = tThread.Interruption;
  if (!kept.Holds()) return false;
  PyErr_Clear();
  kept.Restore();
  return true;
}

bool InsideSignalCheck() { return tThread.InSignalCheck > 0; }

// ---- the connection lock

TPythonConnectionLock::~TPythonConnectionLock() = default;

bool TPythonConnectionLock::TryEnter() {
  std::lock_guard<std::mutex> guard(FMutex);
  const std::thread::id me = std::this_thread::get_id();
  if (FDepth > 0 && FOwner != me) return false;
  FOwner = me;
  ++FDepth;
  return true;
}

bool TPythonConnectionLock::Enter(bool interruptible) {
  std::unique_lock<std::mutex> guard(FMutex);
  const std::thread::id me = std::this_thread::get_id();
  ++FWaiters;
  struct TWaiting {
    int32_t& Count;
    ~TWaiting() { --Count; }
  } waiting{FWaiters};
  while (FDepth > 0 && FOwner != me) {
    if (!interruptible || !WaitCheckInstalled()) {
      FReleased.wait(guard);
      continue;
    }
    FReleased.wait_for(guard, std::chrono::milliseconds(WaitCheckIntervalMs));
    if (FDepth == 0) break;
    // The check takes the interpreter lock: it runs without this one.
    guard.unlock();
    const bool interrupted = WaitInterrupted();
    guard.lock();
    if (interrupted) return false;
  }
  FOwner = me;
  ++FDepth;
  return true;
}

bool TPythonConnectionLock::Leave(std::vector<std::unique_ptr<TObject>>* deferred) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(FMutex);
    if (FDepth <= 0) return true;
    if (FDepth == 1 && deferred != nullptr && !FDeferred.empty()) {
      *deferred = std::move(FDeferred);
      FDeferred.clear();
      return false;
    }
    if (--FDepth > 0) return true;
    FOwner = std::thread::id();
    wake = FWaiters > 0;
  }
  // Every waiter: one that was interrupted meanwhile takes nothing.
  if (wake) FReleased.notify_all();
  return true;
}

bool TPythonConnectionLock::HeldByCaller() {
  std::lock_guard<std::mutex> guard(FMutex);
  return FDepth > 0 && FOwner == std::this_thread::get_id();
}

bool TPythonConnectionLock::HeldByOther() {
  std::lock_guard<std::mutex> guard(FMutex);
  return FDepth > 0 && FOwner != std::this_thread::get_id();
}

void TPythonConnectionLock::Defer(std::unique_ptr<TObject> object) {
  std::lock_guard<std::mutex> guard(FMutex);
  FDeferred.push_back(std::move(object));
}

// ---- a call's use of a connection

TConnectionUse::TConnectionUse(std::shared_ptr<TPythonConnectionLock> lock, bool interruptible)
    : FLock(std::move(lock)) {
  if (InsideSignalCheck() && FLock->HeldByCaller())
    throw EPythonClassError("ProgrammingError", "the connection is in use by a running statement");
  if (FLock->TryEnter()) return;
  bool entered = false;
  {
    TPyUnlocked unlocked(interruptible);
    entered = FLock->Enter(interruptible);
  }
  if (!entered) {
    if (!RaisePendingInterruption()) throw EWaitInterrupted();
    throw EPythonError();
  }
}

TConnectionUse::~TConnectionUse() {
  // Objects dropped while the outermost use ran an exchange go before
  // another thread may take the connection.
  std::vector<std::unique_ptr<TObject>> deferred;
  while (!FLock->Leave(&deferred)) {
    TPyErrorKeeper keeper;
    TPyUninterruptible uninterruptible;
    deferred.clear();
  }
}
