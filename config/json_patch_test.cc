#include "config/json_patch.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/json_testing.h"
#include "text/json.h"

namespace kelp_config {
namespace {
namespace bj = boost::json;

using test_support::J;
std::string W(const bj::value& v) { return kelp_text::json::write(v); }

TEST(MergePatch, Cases) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({})", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
      // the last member moves into the removed member's place
      {R"({"a":1,"b":2,"c":3})", R"({"a":null})", R"({"c":3,"b":2})"},
      // a patch object landing on a missing member is copied whole, its nulls included
      {R"({"a":1})", R"({"z":{"y":null,"x":1}})", R"({"a":1,"z":{"y":null,"x":1}})"},
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":5}})", R"({"a":{"b":5,"c":2}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":1})", R"([1,2])", R"([1,2])"},
      {R"({"a":1})", R"(null)", R"(null)"},
      {R"(5)", R"({"a":null,"b":1})", R"({"a":null,"b":1})"},
      {R"({"a":"x"})", R"({"a":{"n":null}})", R"({"a":{"n":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " + " + c.patch);
    bj::value t = J(c.target);
    merge_patch(t, J(c.patch));
    EXPECT_EQ(W(t), c.want);
  }
}

TEST(ChangedPaths, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* old;
    const char* now;
    const char* prefix;
    V want;
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", "", {}},
      {R"({"b":{"y":1,"x":2},"a":true})", R"({"a":false,"b":{"x":3,"y":1}})", "", {"a", "b.x"}},
      {R"({"a":1})", R"({"a":1.0})", "", {"a"}},
      {R"({"a":{"x":1}})", R"({"a":null})", "", {"a"}},
      {R"({"a":{"x":1}})", R"({})", "", {"a"}},
      {R"({})", R"({"new":{"k":1}})", "", {"new"}},
      {R"({"l":[{"a":1,"b":2}]})", R"({"l":[{"b":2,"a":1}]})", "", {}},
      {R"({"l":["a","b"]})", R"({"l":["b","a"]})", "rules", {"rules.l"}},
      {R"({"a":1})", R"([1])", "", {""}},
      {R"({"B":1,"a":1})", R"({"B":2,"a":2})", "", {"B", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old) + " -> " + c.now);
    EXPECT_EQ(changed_paths(J(c.old), J(c.now), c.prefix), c.want);
  }
  // A patched integer arrives as a signed number; it is the same value as the written unsigned one.
  bj::value u = bj::object{{"port", std::uint64_t{8787}}};
  EXPECT_TRUE(changed_paths(u, J(R"({"port":8787})"), "").empty());
}

TEST(SetPath, Cases) {
  const char* kDoc =
      R"({"documents":{"enabled":true,"max_mb":25},"behavior":{"mode":"redact"},"net":{"url":null},)"
      R"("rules":{"detectors":{"email":{"enabled":false},"phone":{"enabled":true,"regions":["US"]}}}})";
  struct Case {
    const char* path;
    const char* value;
    std::optional<std::string> error;
    const char* want;  // member after the change, by path
    const char* at;
  };
  const Case cases[] = {
      {"documents", "false", std::nullopt, R"({"enabled":false,"max_mb":25})", "/documents"},
      {"rules.detectors.email", R"("on")", std::nullopt, R"({"enabled":true})", "/rules/detectors/email"},
      {"rules.detectors.phone", R"("nope")", std::nullopt, R"({"enabled":false,"regions":["US"]})",
       "/rules/detectors/phone"},
      {"rules.detectors.phone", R"({"enabled":true})", std::nullopt, R"({"enabled":true})", "/rules/detectors/phone"},
      {"behavior.mode", R"("audit")", std::nullopt, R"("audit")", "/behavior/mode"},
      {"behavior", "false", std::nullopt, "false", "/behavior"},
      {"net.url", R"("http://p")", std::nullopt, R"("http://p")", "/net/url"},
      {"behavior.mode.x", "1", "behavior.mode is not a section", nullptr, nullptr},
      {"behavior.nothing", "1", "no such setting", nullptr, nullptr},
      {"behavior..mode", "1", "no such setting", nullptr, nullptr},
      {"", "1", "no such setting", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bj::value doc = J(kDoc);
    auto err = set_path(doc, c.path, J(c.value));
    EXPECT_EQ(err, c.error);
    if (c.want) {
      EXPECT_EQ(W(doc.at_pointer(c.at)), c.want);
    }
    if (c.error) {
      EXPECT_EQ(W(doc), W(J(kDoc)));
    }
  }
}

}  // namespace
}  // namespace kelp_config
