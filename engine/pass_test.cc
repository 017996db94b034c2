#include "engine/pass.h"

#include <gtest/gtest.h>

#include <string>

using kelp_engine::Pass;

// A pass finds each value by kind and value whatever its size, across the change from looking
// values over one by one to an index, and after letting go of the index, when a value added then
// indexes them all again: the same text under two kinds is two values, and a value never added
// is not found.
TEST(Pass, FindsEachValueByKindAndValue) {
  const auto& email = kelp_engine::kinds::email();
  const auto& phone = kelp_engine::kinds::phone();
  auto value = [](std::size_t k) { return "value-" + std::to_string(k / 2); };
  auto kind = [&](std::size_t k) -> const kelp_engine::EntityKind& { return k % 2 == 0 ? email : phone; };
  auto finds_all = [&](const Pass& pass, std::size_t count, const char* when) {
    for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(pass.find(kind(k), value(k)), k) << when << count << " " << k;
    EXPECT_FALSE(pass.find(kind(count), value(count + 2))) << when << count;
    EXPECT_FALSE(pass.find(kelp_engine::kinds::card(), "value-0")) << when << count;
  };
  for (std::size_t count : {1, 7, 8, 9, 10, 17, 40}) {
    Pass pass;
    for (std::size_t k = 0; k < count; ++k) {
      ASSERT_FALSE(pass.find(kind(k), value(k))) << count << " " << k;
      EXPECT_EQ(pass.add(kind(k), value(k), std::nullopt), k);
    }
    finds_all(pass, count, "indexed: ");
    pass.forget_index();
    finds_all(pass, count, "index let go: ");
    ASSERT_FALSE(pass.find(kind(count), value(count)));
    EXPECT_EQ(pass.add(kind(count), value(count), std::nullopt), count);
    finds_all(pass, count + 1, "added after: ");
    EXPECT_EQ(pass.seen().size(), count + 1);
  }
}
