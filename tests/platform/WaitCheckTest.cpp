#include <gtest/gtest.h>

#include <thread>

#include "platform/WaitCheck.h"

namespace {

struct TCounter {
  int Calls = 0;
  bool Answer = false;
  static bool Run(void* self) {
    auto* c = static_cast<TCounter*>(self);
    ++c->Calls;
    return c->Answer;
  }
};

TEST(WaitCheck, ScopesInstallNestAndRestore) {
  // No check: a wait sleeps as long as it was asked to.
  EXPECT_FALSE(WaitCheckInstalled());
  EXPECT_FALSE(WaitInterrupted());
  EXPECT_EQ(WaitStepMs(-1), -1);
  EXPECT_EQ(WaitStepMs(5000), 5000);
  TCounter outer, inner;
  {
    TWaitCheckScope a(&TCounter::Run, &outer);
    EXPECT_TRUE(WaitCheckInstalled());
    EXPECT_EQ(WaitStepMs(-1), WaitCheckIntervalMs);
    EXPECT_EQ(WaitStepMs(5000), WaitCheckIntervalMs);
    EXPECT_EQ(WaitStepMs(30), 30);
    EXPECT_FALSE(WaitInterrupted());
    {
      TWaitCheckScope b(&TCounter::Run, &inner);
      inner.Answer = true;
      EXPECT_TRUE(WaitInterrupted());
      // A scope without a function runs none.
      TWaitCheckScope none(nullptr, nullptr);
      EXPECT_FALSE(WaitCheckInstalled());
      EXPECT_FALSE(WaitInterrupted());
      EXPECT_EQ(WaitStepMs(-1), -1);
    }
    EXPECT_FALSE(WaitInterrupted());
    // Another thread has none of its own.
    bool installedThere = true;
    std::thread([&] { installedThere = WaitCheckInstalled(); }).join();
    EXPECT_FALSE(installedThere);
  }
  EXPECT_FALSE(WaitCheckInstalled());
  EXPECT_EQ(outer.Calls, 2);
  EXPECT_EQ(inner.Calls, 1);
}

}  // namespace
