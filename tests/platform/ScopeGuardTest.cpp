/*
 * Counts callback runs of OnScopeExit guards in one shared counter, which reads 1 after a normal
 * exit, 2 after an exception, still 2 after Dismiss and 3 after a move.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/ScopeGuard.h"

namespace {

TEST(ScopeGuard, RunsOnceOnEveryWayOutUnlessDismissed) {
  int ran = 0;
  { auto g = OnScopeExit([&] { ++ran; }); }
  EXPECT_EQ(ran, 1);

  try {
    auto g = OnScopeExit([&] { ++ran; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, 2);

  {
    auto g = OnScopeExit([&] { ++ran; });
    g.Dismiss();
  }
  EXPECT_EQ(ran, 2);

  // A moved guard runs in its new place only.
  {
    auto a = OnScopeExit([&] { ++ran; });
    auto b = std::move(a);
  }
  EXPECT_EQ(ran, 3);
}

}  // namespace
