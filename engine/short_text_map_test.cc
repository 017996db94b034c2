#include "engine/short_text_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelp_engine {
namespace {

struct StdHash {
  std::uint64_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
// Every key in one place: each question walks past all the others.
struct OneHash {
  std::uint64_t operator()(std::string_view) const { return 42; }
};
// Keys of one length share a hash: only the bytes tell them apart.
struct LengthHash {
  std::uint64_t operator()(std::string_view s) const { return s.size(); }
};

// The keys of a body: every length up to the longest held and one past it, the empty text, texts
// differing in their last or first byte only, bytes from 0 and 0xFF, and enough of them to make
// the table grow several times.
std::vector<std::string> keys() {
  std::vector<std::string> k = {"", std::string(1, '\0'), std::string(15, '\0'), "\xff", std::string(15, '\xff')};
  for (std::size_t n = 1; n <= 16; ++n) {
    k.push_back(std::string(n, 'a'));
    k.push_back(std::string(n - 1, 'a') + "b");
    k.push_back("b" + std::string(n - 1, 'a'));
  }
  for (int i = 0; i < 300; ++i) k.push_back("id" + std::to_string(i));
  return k;
}

template <class Hash>
void agrees_with_a_map() {
  ShortTextMap<int, Hash> map;
  std::unordered_map<std::string, int> want;
  const std::vector<std::string> all = keys();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& key = all[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(map.find(key) != nullptr, want.count(key) != 0);
    if (want.count(key)) continue;
    const bool held = map.insert(key, static_cast<int>(i));
    ASSERT_EQ(held, key.size() <= 15);
    if (held) want.emplace(key, static_cast<int>(i));
    ASSERT_EQ(map.size(), want.size());
    // Every key so far is found with its own value; the rest are not found.
    for (std::size_t j = 0; j < all.size(); ++j) {
      const int* v = map.find(all[j]);
      const auto it = want.find(all[j]);
      ASSERT_EQ(v != nullptr, it != want.end()) << "key " << j;
      if (v) {
        ASSERT_EQ(*v, it->second) << "key " << j;
      }
    }
  }
  map.release();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find("a"), nullptr);
  EXPECT_TRUE(map.insert("a", 1));
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), 1);
}

TEST(ShortTextMap, FindsWhatAMapFindsWhateverTheHash) {
  agrees_with_a_map<StdHash>();
  agrees_with_a_map<OneHash>();
  agrees_with_a_map<LengthHash>();
}

}  // namespace
}  // namespace kelp_engine
