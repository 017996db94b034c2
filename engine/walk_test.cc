#include "engine/walk.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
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
  auto r = kelp_engine::walk(v, p, [&](bj::string& s, StrKind k) -> kelp::expected<void, Error> {
    out.push_back((k == StrKind::json ? "json:" : "") + std::string(s));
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
      {R"({"args":{"to":"x","id":"y"}})", {"x", "y"}},  // json on an object: every string inside
      {R"({"raw":{"id":"i","deep":["d"]}})", {"i", "d"}},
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
  ASSERT_TRUE(kelp_engine::walk(v, policy, [&](bj::string& s, StrKind) -> kelp::expected<void, Error> {
    seen.emplace_back(s);
    if (s == "image") s = "text";
    return {};
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"image"});
}

TEST(Walk, FirstErrorEndsTheWalk) {
  bj::value v = parse(R"(["a","b","c"])");
  std::vector<std::string> seen;
  auto r = kelp_engine::walk(v, kelp_engine::walk_all(), [&](bj::string& s, StrKind) -> kelp::expected<void, Error> {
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
  ASSERT_TRUE(kelp_engine::walk(v, kelp_engine::walk_all(), [&](bj::string&, StrKind) -> kelp::expected<void, Error> {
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
