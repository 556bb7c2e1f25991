/*
 * Tests the random generators for what callers rely on: exact output ranges, refused arguments,
 * seeding rules and use from many threads. Most tests loop over factories and make a fresh
 * generator per kind, so no state passes from one kind to the next. Seeding depends on the count
 * given: a positive count takes the caller's bytes, zero selects a fixed seed and -1 seeds from
 * the clock. The count of bytes produced runs on across reseeding, and several tests depend on
 * that.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/CLRClasses.h"
#include "transport/LxRNG.h"

namespace {

using TBytesV = std::vector<uint8_t>;

// Leaves out TGtSecureRandom, because the tests built on this list expect a seed to influence the
// output, which it does not do there.
std::vector<std::function<std::unique_ptr<TGtRandom>()>> DeterministicKinds() {
  return {[] { return std::make_unique<TGtRandom>(); }, [] { return std::make_unique<TGtRandomLFSR>(); }};
}

TEST(RandomTest, RegisterSizes) {
  EXPECT_EQ(TGtRandom().GetRegisterBits(), 32);
  EXPECT_EQ(TGtRandomLFSR().GetRegisterBits(), 128);
}

// Exactly the requested bytes are written, at the requested offset.
TEST(RandomTest, LengthsAndOffsets) {
  std::vector<std::function<std::unique_ptr<TGtRandomBase>()>> kinds = {
      [] { return std::make_unique<TGtRandom>(); }, [] { return std::make_unique<TGtRandomLFSR>(); },
      [] { return std::make_unique<TGtSecureRandom>(); }};
  for (auto& make : kinds) {
    auto g = make();
    for (int32_t n : {1, 3, 7, 8, 9, 16, 17, 100, 4096}) {
      // Ten guard bytes lie on each side of the requested range. The loops below find any write
      // outside it.
      TBytesV buf(static_cast<size_t>(n) + 20, 0xCC);
      g->Random(buf.data(), 10, n);
      for (size_t i = 0; i < 10; ++i) ASSERT_EQ(buf[i], 0xCC) << g->ClassName() << " " << n;
      for (size_t i = 10 + static_cast<size_t>(n); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xCC);
      // Short results could equal the filler by chance, one time in 256 for a single byte; from 16
      // bytes on that is negligible.
      if (n >= 16) {
        TBytesV inner(buf.begin() + 10, buf.begin() + 10 + n);
        EXPECT_NE(inner, TBytesV(static_cast<size_t>(n), 0xCC));
      }
    }
    EXPECT_EQ(g->RandomBytes(33).size(), 33u);
    EXPECT_TRUE(g->RandomBytes(0).empty());
  }
}

TEST(RandomTest, ZeroOrNegativeCountChangesNothing) {
  for (auto& make : DeterministicKinds()) {
    auto g = make();
    TBytesV buf(8, 0x5A);
    uint32_t before = g->GetProduced();
    g->Random(buf.data(), 0, 0);
    g->Random(buf.data(), 0, -5);
    g->Fill(buf.data(), 0);
    EXPECT_EQ(buf, TBytesV(8, 0x5A));
    EXPECT_EQ(g->GetProduced(), before);
  }
}

TEST(RandomTest, BadArgumentsAreRefused) {
  for (auto& make : DeterministicKinds()) {
    auto g = make();
    TBytesV buf(8);
    EXPECT_THROW(g->Random(buf.data(), -1, 4), ArgumentException);
    EXPECT_THROW(g->Random(nullptr, 0, 4), ArgumentException);
    // A null seed is refused here because the count is positive. With a count of 0 or -1 null is
    // accepted, as other tests do.
    EXPECT_THROW(g->Seed(nullptr, 0, 4), ArgumentException);
    EXPECT_THROW(g->Seed(buf.data(), -1, 4), ArgumentException);
  }
}

TEST(RandomTest, ReseedingWithTheSameDataRepeatsTheStream) {
  for (auto& make : DeterministicKinds()) {
    auto g = make();
    const TBytesV seed = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    g->SeedBytes(seed);
    // The odd first request makes the second start in the middle of a block, so a buffered
    // remainder must be reset by seeding as well. Both runs ask for the same sizes; nothing is
    // claimed for a stream cut differently.
    TBytesV a = g->RandomBytes(5), a2 = g->RandomBytes(40);
    g->SeedBytes(seed);
    TBytesV b = g->RandomBytes(5), b2 = g->RandomBytes(40);
    EXPECT_EQ(a, b) << g->ClassName();
    EXPECT_EQ(a2, b2) << g->ClassName();
    // The fixed seed repeats as well.
    g->Seed(nullptr, 0, 0);
    TBytesV c = g->RandomBytes(24);
    g->Seed(nullptr, 0, 0);
    EXPECT_EQ(g->RandomBytes(24), c);
  }
}

TEST(RandomTest, IndependentGeneratorsDifferUnderTheSameSeed) {
  for (auto& make : DeterministicKinds()) {
    auto g1 = make(), g2 = make();
    const TBytesV seed = {42, 42, 42, 42};
    g1->SeedBytes(seed);
    g2->SeedBytes(seed);
    // A seed repeats the stream within one object but not across two, so it cannot be used to
    // reproduce another generator's output.
    EXPECT_NE(g1->RandomBytes(32), g2->RandomBytes(32)) << g1->ClassName();
  }
}

TEST(RandomTest, ClockSeedingMixesInTheBytesProduced) {
  for (auto& make : DeterministicKinds()) {
    auto g = make();
    g->Seed(nullptr, 0, -1);
    TBytesV a = g->RandomBytes(32);
    // Both seedings may fall in the same clock tick. The 32 bytes produced in between are what
    // makes the second seed differ.
    g->Seed(nullptr, 0, -1);
    TBytesV b = g->RandomBytes(32);
    EXPECT_NE(a, b) << g->ClassName();
    EXPECT_EQ(g->GetProduced(), 64u);
  }
}

TEST(RandomTest, SuccessiveRequestsDiffer) {
  for (auto& make : DeterministicKinds()) {
    auto g = make();
    EXPECT_NE(g->RandomBytes(16), g->RandomBytes(16)) << g->ClassName();
    // Short requests too (below one cipher block).
    TBytesV a = g->RandomBytes(4), b = g->RandomBytes(4), c = g->RandomBytes(4);
    // One chance match between 4-byte results is tolerated; the test fails when all three are
    // equal.
    EXPECT_FALSE(a == b && b == c);
  }
}

TEST(RandomLFSRTest, FeedbackTable) {
  TGtRandomLFSR g;
  EXPECT_EQ(g.GetFeedback(0), 0);
  EXPECT_EQ(g.GetFeedback(1), 0x87);
  EXPECT_EQ(g.GetFeedback(2), 0x10E);
  // Entries combine by XOR: index 3 is the entry for 1 XOR the entry for 2, and each higher bit of
  // the index shifts 0x87 one place further. For 0xFF the highest possible bit is 7 + 7 = 14,
  // hence the limit of 0x8000 below.
  EXPECT_EQ(g.GetFeedback(3), 0x87 ^ 0x10E);
  EXPECT_EQ(g.GetFeedback(0x80), 0x87 << 7);
  EXPECT_LT(g.GetFeedback(0xFF), 0x8000);
}

TEST(RandomLFSRTest, SeedBytesFoldOntoTheRegister) {
  TGtRandomLFSR g;
  TBytesV longSeed(20);
  for (size_t i = 0; i < 20; ++i) longSeed[i] = static_cast<uint8_t>(0xF0 + i * 13);
  TBytesV folded(longSeed.begin(), longSeed.begin() + 16);
  // Seed bytes past the sixteenth are added to the register from its start, with the carry
  // dropped. Byte 0 is 0xF0 and byte 16 is 0xC0, giving 0xB0; an XOR would give 0x30.
  for (size_t i = 0; i < 4; ++i) folded[i] = static_cast<uint8_t>(folded[i] + longSeed[16 + i]);
  g.SeedBytes(longSeed);
  TBytesV a = g.RandomBytes(48);
  g.SeedBytes(folded);
  EXPECT_EQ(g.RandomBytes(48), a);
}

TEST(RandomLFSRTest, PositionAdvancesByTheRequest) {
  TGtRandomLFSR g;
  g.Seed(nullptr, 0, 0);
  EXPECT_EQ(g.GetPosition(), 0);
  TBytesV buf(32);
  g.Fill(buf.data(), 5);
  EXPECT_EQ(g.GetPosition(), 5);
  g.Fill(buf.data(), 13);
  // The position counts modulo 16: 5 + 13 = 18 gives 2, and a further 32 bytes leave it at 2.
  // Seeding puts it back to 0.
  EXPECT_EQ(g.GetPosition(), 2);
  g.Fill(buf.data(), 32);
  EXPECT_EQ(g.GetPosition(), 2);
  g.SeedBytes({1});
  EXPECT_EQ(g.GetPosition(), 0);
}

TEST(SecureRandomTest, SeedingHasNoEffect) {
  TGtSecureRandom g;
  g.SeedBytes({1, 2, 3});
  TBytesV a = g.RandomBytes(32);
  g.SeedBytes({1, 2, 3});
  EXPECT_NE(g.RandomBytes(32), a);
  EXPECT_EQ(&SharedRandomGenerator(), &SharedRandomGenerator());
}

// Many threads draw from one generator at once: every request is served
// whole and the count of bytes produced adds up.
TEST(RandomConcurrencyTest, SharedInstances) {
  constexpr int kThreads = 8, kRounds = 300, kSize = 37;
  TGtRandomLFSR lfsr;
  TGtRandom lcg;
  std::vector<TGtRandomBase*> shared = {&lfsr, &lcg, &SharedRandomGenerator()};
  for (TGtRandomBase* g : shared) {
    std::vector<std::thread> threads;
    // Each thread writes its own element and its own buffer, so the generator is the one object
    // they contend for.
    std::vector<int> nonZero(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        TBytesV buf(kSize);
        for (int r = 0; r < kRounds; ++r) {
          g->Fill(buf.data(), kSize);
          for (uint8_t b : buf) nonZero[t] += b != 0;
          // Reseeds six times per thread (r = 0, 50, ... 250) while others draw, which must not
          // disturb the byte count checked at the end.
          if (r % 50 == 0 && g != &SharedRandomGenerator()) g->Seed(nullptr, 0, -1);
        }
      });
    for (auto& th : threads) th.join();
    // Half of the 11100 bytes per thread is a loose bound, since random bytes are non-zero 255
    // times in 256. It catches requests that were left unfilled.
    for (int t = 0; t < kThreads; ++t) EXPECT_GT(nonZero[t], kRounds * kSize / 2) << g->ClassName();
  }
  // 8 * 300 * 37 = 88800; a lost update between threads would make the total smaller.
  EXPECT_EQ(lfsr.GetProduced(), static_cast<uint32_t>(kThreads * kRounds * kSize));
  EXPECT_EQ(lcg.GetProduced(), static_cast<uint32_t>(kThreads * kRounds * kSize));
}

}  // namespace
