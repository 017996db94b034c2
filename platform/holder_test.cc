#include "platform/holder.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Holder, ReadersSeeWholeValues) {
  kelp::Holder<std::pair<int, int>> h(std::make_shared<const std::pair<int, int>>(0, 0));
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) h.store(std::make_shared<const std::pair<int, int>>(i, i));
  });
  for (int i = 0; i < 2000; ++i) {
    auto v = h.load();
    ASSERT_EQ(v->first, v->second);
  }
  writer.join();
  EXPECT_EQ(h.load()->first, 2000);
}
