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
