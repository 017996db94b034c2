#include "engine/detectors/card.h"

#include <gtest/gtest.h>

#include "engine/detectors/detector_testing.h"

namespace kelp_engine::detect::card {
namespace {

using testing::expected;
using testing::found;

TEST(Card, FindsIssuerNumbersAndRejectsLookAlikes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"visa as one run", "card 4111111111111111 ok", {"4111111111111111"}},
      {"visa in groups of four", "card 4111 1111 1111 1111 ok", {"4111 1111 1111 1111"}},
      {"visa with hyphens", "card 4111-1111-1111-1111.", {"4111-1111-1111-1111"}},
      {"grouped with no-break spaces", "carte 6011\u00a01111\u00a01111\u00a01117 ok", {"6011\u00a01111\u00a01111\u00a01117"}},
      {"grouped with narrow no-break spaces", "4111\u202f1111\u202f1111\u202f1111", {"4111\u202f1111\u202f1111\u202f1111"}},
      {"a no-break space and a space in a row end the match", "4111\u00a0 1111 1111 1111", {}},
      {"one digit changed fails luhn", "card 4111 1111 1111 1112 ok", {}},
      {"visa 13 digits", "4222222222222", {"4222222222222"}},
      {"visa 19 digits", "4000000000000000006", {"4000000000000000006"}},
      {"visa lengths exclude 14", "40000000000002", {}},
      {"diners 14 digits", "36000000000008", {"36000000000008"}},
      {"diners 300-305", "30569309025904", {"30569309025904"}},
      {"diners 39", "39000000000005", {"39000000000005"}},
      {"no issuer begins with 9", "9000000000000001", {}},
      {"mastercard 51-55", "5555 5555 5555 4444", {"5555 5555 5555 4444"}},
      {"mastercard 2-series", "2223003122003222", {"2223003122003222"}},
      {"amex 15", "378282246310005 and 3714 496353 98431", {"378282246310005", "3714 496353 98431"}},
      {"discover 6011", "6011111111111117", {"6011111111111117"}},
      {"discover 65", "6500000000000002", {"6500000000000002"}},
      {"discover 644 with 17 digits", "64400000000000002", {"64400000000000002"}},
      {"jcb", "3530111333300000", {"3530111333300000"}},
      {"unionpay 19", "6200000000000000000", {"6200000000000000000"}},
      {"maestro 12 digits is too short for the pattern", "501800000009", {}},
      {"maestro 16", "6759649826438453", {"6759649826438453"}},
      {"letter before", "x4111111111111111", {}},
      {"letter after", "4111111111111111x", {}},
      {"underscore after", "4111111111111111_", {}},
      {"digit before", "04111111111111111", {}},
      {"run of more than 19 digits", "41111111111111111111111", {}},
      {"two separators in a row end the match", "4111  1111 1111 1111", {}},
      {"arabic-indic digits", "\u0664\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661", {}},
      {"two cards in a text", "a 4111111111111111, b 5105105105105100.", {"4111111111111111", "5105105105105100"}},
      // A card followed by its security code, or by a second card one blank on: the run as a
      // whole fails, the card at its front is still found.
      {"card and security code", "4111 1111 1111 1111 123", {"4111 1111 1111 1111"}},
      {"card and code, one run", "pay 4111111111111111 123 now", {"4111111111111111"}},
      {"two cards one blank apart", "4111 1111 1111 1111 5500 0000 0000 0004",
       {"4111 1111 1111 1111", "5500 0000 0000 0004"}},
      {"two unbroken cards one blank apart", "4111111111111111 5105105105105100",
       {"4111111111111111", "5105105105105100"}},
      {"card, hyphen, more digits", "4111-1111-1111-1111-99", {"4111-1111-1111-1111"}},
      {"grouped digits that begin with no card", "1234 5678 9012 3456 789", {}},
      {"card glued to more digits is no card", "41111111111111111234 5678", {}},
      {"a card after a letter stays refused", "x4111 1111 1111 1111 123", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(Card(), c.text), expected("CARD", c.text, c.want));
  }
}

TEST(Card, Checks) {
  EXPECT_TRUE(luhn("4111111111111111"));
  EXPECT_FALSE(luhn("4111111111111112"));
  EXPECT_TRUE(known_issuer("2720990000000007"));
  EXPECT_FALSE(known_issuer("2721000000000000"));
  EXPECT_FALSE(known_issuer("3"));  // shorter than every prefix
}

}  // namespace
}  // namespace kelp_engine::detect::card
