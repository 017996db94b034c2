#include "engine/pass.h"

#include <gtest/gtest.h>

#include <string>

using kelp_engine::Pass;

// A pass finds each value by kind and value whatever its size, across the change from looking
// values over one by one to an index: the same text under two kinds is two values, and a value
// never added is not found.
TEST(Pass, FindsEachValueByKindAndValue) {
  for (std::size_t count : {1, 7, 8, 9, 10, 17, 40}) {
    Pass pass;
    const auto& email = kelp_engine::kinds::email();
    const auto& phone = kelp_engine::kinds::phone();
    for (std::size_t k = 0; k < count; ++k) {
      const std::string value = "value-" + std::to_string(k / 2);
      const auto& kind = k % 2 == 0 ? email : phone;
      ASSERT_FALSE(pass.find(kind, value)) << count << " " << k;
      EXPECT_EQ(pass.add(kind, value, std::nullopt), k);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::string value = "value-" + std::to_string(k / 2);
      EXPECT_EQ(pass.find(k % 2 == 0 ? email : phone, value), k) << count << " " << k;
    }
    EXPECT_FALSE(pass.find(email, "value-" + std::to_string(count))) << count;
    EXPECT_FALSE(pass.find(kelp_engine::kinds::card(), "value-0")) << count;
    EXPECT_EQ(pass.seen().size(), count);
  }
}

// A pass that has let go of its index still finds each value, and a value added after that
// indexes them all again, whatever the size at which the index went.
TEST(Pass, FindsEachValueAfterLettingGoOfItsIndex) {
  const auto& email = kelp_engine::kinds::email();
  const auto& phone = kelp_engine::kinds::phone();
  auto value = [](std::size_t k) { return "value-" + std::to_string(k / 2); };
  auto kind = [&](std::size_t k) -> const kelp_engine::EntityKind& { return k % 2 == 0 ? email : phone; };
  for (std::size_t count : {1, 8, 9, 17, 40}) {
    Pass pass;
    for (std::size_t k = 0; k < count; ++k) pass.add(kind(k), value(k), std::nullopt);
    pass.forget_index();
    for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(pass.find(kind(k), value(k)), k) << count << " " << k;
    ASSERT_FALSE(pass.find(kind(count), value(count))) << count;
    EXPECT_EQ(pass.add(kind(count), value(count), std::nullopt), count);
    for (std::size_t k = 0; k <= count; ++k) EXPECT_EQ(pass.find(kind(k), value(k)), k) << count << " " << k;
    EXPECT_FALSE(pass.find(kelp_engine::kinds::card(), "value-0")) << count;
  }
}
