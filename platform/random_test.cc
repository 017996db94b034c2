#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

TEST(RandomBytes, FillsLargeBuffersAndDiffers) {
  std::vector<std::uint8_t> a(1000), b(1000);  // more than one getentropy call
  ASSERT_TRUE(kelp_platform::random_bytes(a));
  ASSERT_TRUE(kelp_platform::random_bytes(b));
  EXPECT_NE(a, b);
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(kelp_platform::random_bytes(none));
}
