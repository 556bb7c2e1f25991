/*
 * Exercises events, a thread, a reentrant lock and the tick counter. The thread test ties two
 * together: Worker blocks on the event until the test sets it, then stores 42, which is read after
 * the join.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/SyncObjs.h"

namespace {

TEST(TEvent, ManualResetReleasesEveryWaiterUntilReset) {
  TEvent ev(true, false);
  EXPECT_EQ(ev.WaitFor(10), wrTimeout);
  ev.SetEvent();
  EXPECT_EQ(ev.WaitFor(0), wrSignaled);
  EXPECT_EQ(ev.WaitFor(0), wrSignaled);
  ev.ResetEvent();
  EXPECT_EQ(ev.WaitFor(0), wrTimeout);
}

TEST(TEvent, AutoResetReleasesOneWait) {
  TEvent ev(false, true);
  EXPECT_EQ(ev.WaitFor(0), wrSignaled);
  EXPECT_EQ(ev.WaitFor(0), wrTimeout);
}

class Worker : public TThread {
 public:
  Worker(TEvent& go, std::atomic<int>& out) : TThread(4 * 1024 * 1024), FGo(go), FOut(out) {}
  // The join has to happen here: once this destructor returns, Worker's members and its Execute
  // override are gone, while the thread could still be using them.
  ~Worker() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    FGo.WaitFor();
    FOut = 42;
  }

 private:
  TEvent& FGo;
  std::atomic<int>& FOut;
};

TEST(TThread, RunsExecuteAndJoins) {
  TEvent go;
  std::atomic<int> out{0};
  Worker w(go, out);
  w.Start();
  go.SetEvent();
  w.WaitFor();
  EXPECT_TRUE(w.GetFinished());
  EXPECT_EQ(out.load(), 42);
}

TEST(TCriticalSection, IsReentrant) {
  TCriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
  cs.Leave();
}

TEST(Ticks, AreMonotonic) {
  uint64_t t0 = GetTickCount64();
  Sleep(5);
  EXPECT_GE(GetTickCount64() - t0, 4u);
}

}  // namespace
