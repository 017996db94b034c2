#include "proxy/core/recent.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "text/json.h"

namespace kelp_proxy {
namespace {

using kelp_engine::EntityKind;
using kelp_engine::kinds::email;
using kelp_engine::kinds::url;

struct Fixture {
  std::int64_t now = 1000;
  RecentMatches recent{[this] { return now++; }};
};

std::vector<std::string> values(const RecentMatches& r) {
  std::vector<std::string> out;
  for (const RecentMatch& m : r.list()) out.push_back(m.value);
  return out;
}

TEST(RecentMatches, OffKeepsNothing) {
  Fixture f;
  f.recent.matched(email(), "a@example.com", "[EMAIL_1]", 1);
  EXPECT_TRUE(f.recent.list().empty());
}

TEST(RecentMatches, SameValueMovesToTheFrontWithSummedTimesAndTheNewerPlaceholder) {
  Fixture f;
  f.recent.set_capacity(10);
  f.recent.matched(email(), "a@example.com", "[EMAIL_1]", 2);
  f.recent.matched(email(), "b@example.com", "[EMAIL_2]", 1);
  f.recent.matched(email(), "a@example.com", std::nullopt, 3);  // an audit-mode scan
  const auto list = f.recent.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (RecentMatch{1002, "EMAIL", "a@example.com", std::nullopt, 5}));
  EXPECT_EQ(list[1], (RecentMatch{1001, "EMAIL", "b@example.com", "[EMAIL_2]", 1}));
  EXPECT_EQ(kelp_text::json::write(to_json(list)),
            R"([{"at_ms":1002,"kind":"EMAIL","value":"a@example.com","placeholder":null,"times":5},)"
            R"({"at_ms":1001,"kind":"EMAIL","value":"b@example.com","placeholder":"[EMAIL_2]","times":1}])");
}

TEST(RecentMatches, OneEntryPerKindAndValue) {
  Fixture f;
  f.recent.set_capacity(10);
  f.recent.matched(email(), "x", "[EMAIL_1]", 1);
  f.recent.matched(url(), "x", "[URL_1]", 1);
  EXPECT_EQ(f.recent.list().size(), 2u);
}

TEST(RecentMatches, CapacityDropsTheOldest) {
  Fixture f;
  f.recent.set_capacity(3);
  for (const char* v : {"1", "2", "3", "4"}) f.recent.matched(email(), v, std::nullopt, 1);
  EXPECT_EQ(values(f.recent), (std::vector<std::string>{"4", "3", "2"}));
  f.recent.set_capacity(10);
  for (const char* v : {"5", "6", "7"}) f.recent.matched(email(), v, std::nullopt, 1);
  f.recent.set_capacity(2);
  EXPECT_EQ(values(f.recent), (std::vector<std::string>{"7", "6"}));
  f.recent.set_capacity(0);  // the setting turned off empties it at once
  EXPECT_TRUE(f.recent.list().empty());
}

TEST(RecentMatches, ClearEmptiesAndTimesStartAgain) {
  Fixture f;
  f.recent.set_capacity(5);
  f.recent.matched(email(), "a", "[EMAIL_1]", 4);
  f.recent.clear();
  EXPECT_TRUE(f.recent.list().empty());
  EXPECT_EQ(f.recent.capacity(), 5u);
  f.recent.matched(email(), "a", "[EMAIL_1]", 1);
  EXPECT_EQ(f.recent.list().at(0).times, 1u);
  const std::string long_value(100'000, 'v');
  f.recent.matched(email(), long_value, std::nullopt, 1);
  EXPECT_EQ(f.recent.list().at(0).value, long_value);
}

}  // namespace
}  // namespace kelp_proxy
