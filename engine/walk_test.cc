#include "engine/walk.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "text/json.h"

namespace bj = boost::json;
using kelp_engine::Error;
using kelp_engine::KeyAction;
using kelp_engine::KeyPolicy;
using kelp_engine::StrKind;

namespace {

bj::value parse(std::string_view text) {
  auto v = kelp_text::json::parse(text);
  if (!v) ADD_FAILURE() << v.error();
  return v ? *v : bj::value();
}

// Answers by member name; "args" as JSON text, "id" skipped, "raw" walked whole.
class ByName final : public KeyPolicy {
 public:
  KeyAction action(const bj::object& o, std::string_view key) const override {
    if (key == "id") return KeyAction::skip;
    if (key == "args") return KeyAction::json;
    if (key == "raw") return KeyAction::walk_all;
    if (key == "text" && o.contains("type") && o.at("type") == "image") return KeyAction::skip;
    return key == "content" || key == "messages" || key == "text" || key == "args" ? KeyAction::walk : KeyAction::skip;
  }
};

std::vector<std::string> visited(bj::value& v, const KeyPolicy& p) {
  std::vector<std::string> out;
  auto r = kelp_engine::walk(v, p, [&](bj::string& s, StrKind k, std::string_view) -> kelp::expected<void, Error> {
    out.push_back((k == StrKind::json ? "json:" : k == StrKind::name ? "name:" : "") + std::string(s));
    return {};
  });
  EXPECT_TRUE(r);
  return out;
}

}  // namespace

TEST(Walk, PolicyDecidesPerMember) {
  struct Case {
    std::string doc;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {R"("top")", {"top"}},
      {R"({"id":"x","content":"hello","model":"m"})", {"hello"}},
      {R"({"messages":[{"content":"a"},{"content":["b",{"text":"c"}]}]})", {"a", "b", "c"}},
      {R"({"args":"{\"to\":\"x\"}"})", {"json:{\"to\":\"x\"}"}},
      // json on an object: every string and member name inside
      {R"({"args":{"to":"x","id":"y"}})", {"name:to", "name:id", "x", "y"}},
      {R"({"raw":{"id":"i","deep":["d",{"k":"v"}]}})", {"name:id", "name:deep", "i", "d", "name:k", "v"}},
      {R"({"content":[{"type":"image","text":"hidden"},{"type":"text","text":"shown"}]})", {"shown"}},
      {R"({"content":[1,true,null,2.5]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    bj::value v = parse(c.doc);
    EXPECT_EQ(visited(v, ByName()), c.seen);
  }
}

TEST(Walk, PolicySeesTheObjectUnchanged) {
  // The visitor changes "type" before "text" is reached; the policy was asked beforehand.
  bj::value v = parse(R"({"content":{"type":"image","text":"hidden"}})");
  class Policy final : public KeyPolicy {
   public:
    KeyAction action(const bj::object& o, std::string_view key) const override {
      if (key == "content") return KeyAction::walk;
      if (key == "text") return o.at("type") == "image" ? KeyAction::skip : KeyAction::walk;
      return KeyAction::walk;
    }
  } policy;
  std::vector<std::string> seen;
  ASSERT_TRUE(kelp_engine::walk(v, policy, [&](bj::string& s, StrKind, std::string_view) -> kelp::expected<void, Error> {
    seen.emplace_back(s);
    if (s == "image") s = "text";
    return {};
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"image"});
}

TEST(Walk, FirstErrorEndsTheWalk) {
  bj::value v = parse(R"(["a","b","c"])");
  std::vector<std::string> seen;
  auto r = kelp_engine::walk(v, kelp_engine::walk_all(), [&](bj::string& s, StrKind, std::string_view) -> kelp::expected<void, Error> {
    seen.emplace_back(s);
    if (s == "b") return kelp::make_unexpected(Error::no_model());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type(), Error::Type::no_model);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Walk, VeryDeepValueDoesNotExhaustTheStack) {
  // Built in code, so deeper than the reader allows; the walk itself must cope.
  bj::value v = "inner";
  for (int i = 0; i < 200000; ++i) {
    bj::array a;
    a.emplace_back(std::move(v));
    v = std::move(a);
  }
  std::size_t n = 0;
  ASSERT_TRUE(kelp_engine::walk(v, kelp_engine::walk_all(), [&](bj::string&, StrKind, std::string_view) -> kelp::expected<void, Error> {
    ++n;
    return {};
  }));
  EXPECT_EQ(n, 1u);
  // Boost.JSON destroys nested values recursively: take it apart from the outside in.
  while (v.is_array() && !v.get_array().empty()) {
    bj::value inner = std::move(v.get_array()[0]);
    v = std::move(inner);
  }
}

TEST(Walk, JsonStrings) {
  const bj::value v = parse(R"({"a":"x","b":[1,"y",{"c":"z"}],"d":null})");
  EXPECT_EQ(kelp_engine::json_strings(v), "x\ny\nz\n");
}

// "vars" is a map of the user's own names; "id" is protocol everywhere else.
class WithMap final : public KeyPolicy {
 public:
  KeyAction action(const bj::object&, std::string_view key) const override {
    if (key == "vars") return KeyAction::map;
    if (key == "input") return KeyAction::walk_all;
    return key == "id" ? KeyAction::skip : KeyAction::walk;
  }
};

TEST(Walk, MemberNamesOfTheUsersDataAreVisitedAndCanBeRenamed) {
  struct Case {
    std::string doc;
    std::vector<std::string> seen;
    std::string renamed;  // with every visited name upper-cased
  };
  const Case cases[] = {
      // A map's members are walked whatever their names; below them the policy holds again.
      {R"({"id":"p","vars":{"id":"a","user":{"id":"b","t":"c"}}})", {"name:id", "name:user", "a", "c"},
       R"({"id":"p","vars":{"ID":"a","USER":{"id":"b","t":"c"}}})"},
      {R"({"input":{"k":{"id":"x"}},"id":"y"})", {"name:k", "name:id", "x"}, R"({"input":{"K":{"ID":"x"}},"id":"y"})"},
      // Names of the API's own structure are not visited.
      {R"({"content":{"k":"v"}})", {"v"}, R"({"content":{"k":"v"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    bj::value v = parse(c.doc);
    EXPECT_EQ(visited(v, WithMap()), c.seen);
    auto r = kelp_engine::walk(v, WithMap(), [](bj::string& s, StrKind k, std::string_view) -> kelp::expected<void, Error> {
      if (k == StrKind::name) {
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      return {};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(kelp_text::json::write(v), c.renamed);
  }
}

TEST(Walk, RenamesThatWouldJoinTwoMembersFailOrAreLeftOut) {
  const std::string doc = R"({"input":{"a":"1","A":"2"}})";
  auto upper = [](bj::string& s, StrKind k, std::string_view) -> kelp::expected<void, Error> {
    if (k == StrKind::name) s = "A";
    return {};
  };
  bj::value v = parse(doc);
  auto r = kelp_engine::walk(v, WithMap(), upper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type(), Error::Type::member_names);
  EXPECT_EQ(kelp_text::json::write(v), doc);  // the object stays whole
  ASSERT_TRUE(kelp_engine::walk(v, WithMap(), upper, kelp_engine::NameClash::keep));
  EXPECT_EQ(kelp_text::json::write(v), doc);
}

namespace {

// What the document path gives the visitor for a number token: the parser's value, written.
std::string parsed_text(std::string_view token) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(bj::string_view(token.data(), token.size()), ec);
  if (ec || !v.is_number()) return {};
  NumberBuffer buffer;
  return std::string(kelp_engine::number_text(v, buffer));
}

void expect_as_parsed(std::string_view token) {
  NumberBuffer buffer;
  EXPECT_EQ(kelp_engine::number_token_text(token, buffer), parsed_text(token)) << token;
}

}  // namespace

TEST(Walk, NumberTokenTextIsThatOfTheParsedNumber) {
  for (std::string_view token : {
           // integers, at the edges of 64 bits and past them
           "0", "-0", "7", "-1", "42", "-42", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
           "-9223372036854775809", "18446744073709551615", "18446744073709551616", "-18446744073709551616",
           "123456789012345678901234567890",
           // on either side of eighteen digits, read without the parser up to there
           "999999999999999999", "-999999999999999999", "1000000000000000000", "-1000000000000000000",
           "9999999999999999999", "-9999999999999999999", "100000000000000000", "-100000000000000000",
           // not JSON numbers
           "007", "-007", "00", "+1", "1.", ".5", "-", "", "1e", "0x10", "1 ", " 1",
           // exponents
           "1e2", "1E2", "1e-2", "-1e2", "1e+2", "0e0", "1.5e3", "1e400", "-1e400", "1e-400", "5e-324",
           // fractions
           "1.0", "-1.0", "0.0", "-0.0", "10.0", "100000.0", "1000000.0", "12345678901231.0", "1.50", "0.5", "-0.5",
           "0.05", "0.0001", "0.00001", "0.000001", "0.0000001", "1234.56", "-1234.56", "0.1", "0.3", "3.14159",
           "123456789012345.6", "12345678901234.5", "1234567890123456.7", "0.123456789012345", "0.1234567890123456",
           "9007199254740993.0", "9007199254740.993", "99999999999999.9", "1.7976931348623157", "2.2250738585072014",
       }) {
    expect_as_parsed(token);
  }
  // Every token of up to three digits before the point and two after it, either sign.
  for (int whole = 0; whole < 1000; ++whole) {
    for (const std::string sign : {"", "-"}) {
      const std::string w = sign + std::to_string(whole);
      expect_as_parsed(w);
      for (int frac = 0; frac < 100; ++frac) {
        expect_as_parsed(w + "." + std::to_string(frac));
        expect_as_parsed(w + "." + (frac < 10 ? "0" : "") + std::to_string(frac));
      }
    }
  }
  // Long digit strings around the 15 digits a fraction may have, the point anywhere in them.
  std::mt19937 random(7);
  for (int k = 0; k < 20000; ++k) {
    const int digits = 12 + static_cast<int>(random() % 7);
    std::string token = random() % 2 ? "-" : "";
    for (int d = 0; d < digits; ++d) token.push_back(static_cast<char>('0' + random() % 10));
    if (token.back() == '-' || token[token.size() - static_cast<std::size_t>(digits)] == '0') continue;
    token.insert(token.size() - random() % static_cast<unsigned>(digits), ".");
    if (token.back() == '.') token += random() % 2 ? "0" : "5";
    expect_as_parsed(token);
  }
}
