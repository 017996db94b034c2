#include "engine/walk.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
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
