#include "engine/vault.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/placeholder.h"

using kelp_engine::EntityKind;
using kelp_engine::kinds::email;
using kelp_engine::kinds::phone;
using kelp_engine::MemoryVault;
using kelp_engine::ScopeId;

namespace {
const ScopeId s = ScopeId::profile("s");
const ScopeId t = ScopeId::profile("t");
const ScopeId u = ScopeId::profile("u");
std::uint64_t num(MemoryVault& v, const ScopeId& sc, const EntityKind& k, std::string_view x) {
  auto n = v.get_or_create(sc, k, x);
  EXPECT_TRUE(n);
  return n ? *n : 0;
}
}  // namespace

TEST(MemoryVault, NumbersPerScopeAndKind) {
  MemoryVault v;
  EXPECT_EQ(num(v, s, email(), "a"), 1u);
  EXPECT_EQ(num(v, s, email(), "b"), 2u);
  EXPECT_EQ(num(v, s, email(), "a"), 1u);
  EXPECT_EQ(num(v, s, phone(), "a"), 1u);
  EXPECT_EQ(num(v, t, email(), "a"), 1u);
  EXPECT_EQ(v.lookup(s, email(), 2).value(), "b");
  EXPECT_FALSE(v.lookup(s, email(), 3).value());
}

TEST(MemoryVault, ReserveSkipsNumbersAndStoresNothing) {
  MemoryVault v;
  ASSERT_TRUE(v.reserve(s, email(), 5));
  EXPECT_EQ(num(v, s, email(), "x"), 6u);
  ASSERT_TRUE(v.reserve(s, email(), 2));
  EXPECT_EQ(num(v, s, email(), "y"), 7u);
  EXPECT_FALSE(v.lookup(s, email(), 5).value());
}

TEST(MemoryVault, ReservePastNineDigitsIsIgnored) {
  MemoryVault v;
  ASSERT_TRUE(v.reserve(s, email(), 999'999'999'999ULL));
  EXPECT_EQ(num(v, s, email(), "x"), 1u);
  ASSERT_TRUE(v.reserve(s, email(), kelp_engine::kMaxPlaceholderNumber));
  auto n = v.get_or_create(s, email(), "y");
  EXPECT_FALSE(n);  // the pair is out of numbers; never wraps or reuses one
  EXPECT_EQ(num(v, s, email(), "x"), 1u);  // known values still answer
}

TEST(MemoryVault, ClearKeepsCounters) {
  MemoryVault v;
  num(v, s, email(), "a");
  num(v, s, email(), "b");
  num(v, s, email(), "c");
  EXPECT_TRUE(v.oldest_created_at());
  v.clear();
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(v.lookup(s, email(), i).value());
  EXPECT_EQ(v.len(), 0u);
  EXPECT_FALSE(v.oldest_created_at());
  EXPECT_EQ(num(v, s, email(), "a"), 4u);
}

TEST(MemoryVault, Adopt) {
  MemoryVault v;
  num(v, s, email(), "a");
  num(v, s, email(), "b");
  ASSERT_TRUE(v.reserve(t, email(), 1));
  EXPECT_FALSE(v.adopt(s, s));
  EXPECT_FALSE(v.adopt(s, t));
  EXPECT_EQ(num(v, t, email(), "z"), 2u);  // t as it was
  EXPECT_TRUE(v.adopt(s, u));
  EXPECT_EQ(v.lookup(u, email(), 2).value(), "b");
  EXPECT_EQ(num(v, u, email(), "a"), 1u);
  EXPECT_EQ(num(v, u, email(), "new"), 3u);
  EXPECT_FALSE(v.lookup(s, email(), 3).value());  // s unchanged
  EXPECT_FALSE(v.adopt(s, u));
}

TEST(MemoryVault, ConcurrentNewValueGetsOneNumber) {
  MemoryVault v;
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = *v.get_or_create(s, email(), "same"); });
  }
  for (auto& th : threads) th.join();
  for (auto n : got) EXPECT_EQ(n, 1u);
  EXPECT_EQ(v.len(), 1u);
}
