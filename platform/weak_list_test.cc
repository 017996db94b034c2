#include "platform/weak_list.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

TEST(WeakList, DropsWhatExpiredAsItGrowsAndKeepsWhatLives) {
  WeakList<int> list;
  std::vector<std::shared_ptr<int>> alive;
  // A long-lived owner adding short-lived items: the list stays near the number alive.
  for (int i = 0; i < 10'000; ++i) {
    auto item = std::make_shared<int>(i);
    list.add(item);
    if (i % 100 == 0) alive.push_back(item);
  }
  EXPECT_LT(list.size(), 2 * (alive.size() + 16) + 1);
  std::vector<int> live;
  for (const auto& weak : list.take())
    if (auto p = weak.lock()) live.push_back(*p);
  std::vector<int> want;
  for (const auto& p : alive) want.push_back(*p);
  EXPECT_EQ(live, want);  // every live item, in the order added
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(list.take().empty());
}

}  // namespace
}  // namespace kelp
