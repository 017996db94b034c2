#include "engine/kind.h"

#include <gtest/gtest.h>

#include <array>

using kelp_engine::EntityKind;
using kelp_engine::ScopeId;

TEST(EntityKind, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"A", true},           {std::string(32, 'A'), true}, {"CREDIT_CARD_2", true},
      {"", false},           {std::string(33, 'A'), false}, {"email", false},
      {"1A", false},         {"_A", false},                 {"\xC3\x89", false},
      {"EMAIL-X", false},    {"EMAIL ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = EntityKind::make(c.text);
    EXPECT_EQ(k.has_value(), c.ok);
    if (k) {
      EXPECT_EQ(k->name(), c.text);
    } else {
      EXPECT_EQ(k.error().text(), c.text);
    }
  }
}

TEST(EntityKind, InvalidKindMessageQuotesAndEscapes) {
  auto k = EntityKind::make("e\"x");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(),
            "invalid type name \"e\\\"x\": use 1 to 32 characters A-Z, 0-9 and _, starting with a letter");
}

TEST(EntityKind, EqualityAndHashByText) {
  auto a = EntityKind::make("EMAIL");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, kelp_engine::kinds::email());
  EXPECT_EQ(std::hash<EntityKind>()(*a), std::hash<EntityKind>()(kelp_engine::kinds::email()));
}

TEST(ScopeId, ProfileAndKeyed) {
  EXPECT_EQ(ScopeId::profile("default").str(), "profile:default");
  std::array<std::uint8_t, 32> k1{}, k2{};
  k2[0] = 1;
  const ScopeId a = ScopeId::keyed(k1, "conversation-1");
  const ScopeId b = ScopeId::keyed(k1, "conversation-1");
  const ScopeId c = ScopeId::keyed(k2, "conversation-1");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  ASSERT_EQ(a.str().size(), 5u + 32u);
  EXPECT_EQ(a.str().substr(0, 5), "conv:");
  for (char ch : a.str().substr(5)) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << a.str();
}

TEST(ScopeId, KeyedMatchesHmacSha256) {
  // RFC 4231 test case 2 keeps a 4-byte key; here a 32-byte key of 0x0b with "Hi There":
  // HMAC-SHA-256 = 198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7
  std::array<std::uint8_t, 32> key;
  key.fill(0x0b);
  EXPECT_EQ(ScopeId::keyed(key, "Hi There").str(), "conv:198a607eb44bfbc69903a0f1cf2bbdc5");
}
