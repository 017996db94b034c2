#include "config/schemas.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>

#include "config/rules_store.h"
#include "config/settings.h"
#include "config/settings_json.h"
#include "text/json.h"
#include "engine/rules_file.h"
#include "testing/temp_dir.h"

namespace kelp_config {
namespace {

namespace bj = boost::json;
using kelp_text::json::write;

std::vector<std::string> keys(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

const bj::value& at(const bj::value& doc, std::string_view pointer) { return doc.at_pointer(pointer); }

class SchemasTest : public ::testing::Test {
 protected:
  std::map<std::string, bj::value> docs_ = schemas();
  const bj::value& config() { return docs_.at("config"); }
  const bj::value& policy() { return docs_.at("policy"); }
  const bj::value& rules() { return docs_.at("rules"); }
};

TEST_F(SchemasTest, ExactlyTheThreeDocumentsInNameOrder) {
  std::vector<std::string> names;
  for (const auto& [name, doc] : docs_) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"config", "policy", "rules"}));
  EXPECT_EQ(at(rules(), "/title"), "RulesFile");
  EXPECT_EQ(at(rules(), "/$schema"), "https://json-schema.org/draft/2020-12/schema");
}

TEST_F(SchemasTest, ConfigDocumentShape) {
  EXPECT_EQ(keys(config()),
            (std::vector<std::string>{"$schema", "title", "type", "properties", "additionalProperties", "$defs"}));
  EXPECT_EQ(at(config(), "/$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(at(config(), "/title"), "Settings");
  EXPECT_EQ(at(config(), "/additionalProperties"), false);
  EXPECT_EQ(keys(at(config(), "/properties")),
            (std::vector<std::string>{"version", "proxy", "admin", "behavior", "documents", "providers", "network",
                                      "vault", "logging", "app", "interception", "web"}));
  EXPECT_EQ(keys(at(config(), "/$defs")),
            (std::vector<std::string>{"ProxySettings", "AdminSettings", "Behavior", "Mode", "Unsupported",
                                      "Documents", "Providers", "Provider", "Network", "OutboundProxy",
                                      "VaultSettings", "Scope", "KeyStorage", "Logging", "LogLevel", "AppSettings",
                                      "Theme", "Interception", "Web"}));
}

TEST_F(SchemasTest, PolicyDocumentShape) {
  EXPECT_EQ(keys(policy()), (std::vector<std::string>{"$schema", "title", "description", "type", "properties",
                                                      "additionalProperties"}));
  EXPECT_EQ(write(policy()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Policy",)"
            R"("description":"The managed policy, written by an IT team. Read only for the app.","type":"object",)"
            R"("properties":{"version":{"type":"integer","format":"uint32","minimum":0,"default":0},)"
            R"("lock":{"description":"Settings forced to a value, by dotted path: `behavior.mode: redact`.\nPaths )"
            R"(starting with `rules.` lock parts of the rules file, such as\n`rules.detectors.email: on`.",)"
            R"("type":"object","additionalProperties":true,"default":{}},)"
            R"("extra_rules":{"description":"A rules file whose dictionary, regex rules and allowlist are added to )"
            R"(the user's.","type":["string","null"],"default":null}},"additionalProperties":false})");
}

// Whole schema objects, member by member, as written.
TEST_F(SchemasTest, MemberOrderOfPropertiesDefinitionsAndEnumerations) {
  struct Case {
    const char* pointer;
    const char* json;
  };
  const Case cases[] = {
      {"/$defs/ProxySettings/properties/port",
       R"({"type":"integer","format":"uint16","minimum":0,"maximum":65535,"default":8787})"},
      {"/$defs/Behavior/properties/unsupported_content",
       R"({"description":"What to do with images, files, audio and request shapes the proxy\ncannot inspect.",)"
       R"("$ref":"#/$defs/Unsupported","default":"warn"})"},
      {"/$defs/Behavior/properties/placeholder_explanation",
       R"({"description":"The explanation, if not the built-in one. `{example}` becomes a\nplaceholder in the )"
       R"(configured format, such as `[EMAIL_1]`.","type":["string","null"],"default":null})"},
      {"/$defs/OutboundProxy",
       R"({"oneOf":[{"type":"string","enum":["none","custom"]},{"description":"Use the proxy from the )"
       R"(environment (HTTPS_PROXY and NO_PROXY).","type":"string","const":"system"}]})"},
      {"/$defs/Mode",
       R"({"oneOf":[{"description":"Replace matches before sending and restore them in replies.","type":"string",)"
       R"("const":"redact"},{"description":"Send traffic unchanged; only count what would have been redacted.",)"
       R"("type":"string","const":"audit"},{"description":"Pass traffic through untouched.","type":"string",)"
       R"("const":"off"}]})"},
      {"/$defs/KeyStorage", R"({"type":"string","enum":["keychain","file"]})"},
      {"/$defs/Theme", R"({"type":"string","enum":["system","light","dark"]})"},
      {"/$defs/Provider",
       R"({"type":"object","properties":{"enabled":{"type":"boolean","default":true},)"
       R"("upstream":{"description":"Base URL requests are forwarded to, e.g. a company gateway.",)"
       R"("type":"string"},"connect_timeout_secs":{"type":"integer","format":"uint64","minimum":0,"default":10},)"
       R"("idle_timeout_secs":{"description":"Longest gap between two chunks of a streamed reply.","type":"integer",)"
       R"("format":"uint64","minimum":0,"default":600}},"additionalProperties":false,"required":["upstream"]})"},
      {"/$defs/Documents/properties/types",
       R"({"description":"File types switched on or off, by id (`pdf`, `text`, `data`, `code`).\nA type not )"
       R"(listed uses its default. A file of a type that is off is\nhandled as `behavior.unsupported_content` )"
       R"(says.","type":"object","additionalProperties":{"type":"boolean"},"default":{}})"},
      {"/$defs/Web",
       R"({"description":"Chat websites the browser extension protects. The extension sends what\nthe user types )"
       R"(on these sites to Kelp, and Kelp redacts it before the site\nsends it on. A site that is off is left )"
       R"(alone by the extension.","type":"object","properties":{"claude_ai":{"description":"claude.ai in the )"
       R"(browser.","type":"boolean","default":true},"chatgpt_com":{"description":"chatgpt.com in the browser.",)"
       R"("type":"boolean","default":true}},"additionalProperties":false})"},
      {"/properties/app",
       R"({"description":"Desktop app only; headless mode ignores this section.","$ref":"#/$defs/AppSettings",)"
       R"("default":{"start_at_login":true,"start_hidden":true,"show_tray_icon":true,"hide_dock_icon":false,)"
       R"("theme":"system","advanced_settings":false,"show_recent_values":false,"recent_values_count":10}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(write(at(config(), c.pointer)), c.json);
  }
}

TEST_F(SchemasTest, DefaultsAreTheRecordDefaults) {
  const bj::value defaults = settings_to_json(Settings{}).value();
  for (const auto& m : at(config(), "/properties").as_object()) {
    SCOPED_TRACE(m.key());
    EXPECT_EQ(m.value().at("default"), defaults.at(m.key()));
  }
  // every key of every section, the legacy app keys aside
  for (const auto& section : defaults.as_object()) {
    if (!section.value().is_object() || section.key() == "providers") continue;
    std::string ref(at(config(), "/properties/" + std::string(section.key()) + "/$ref").as_string());
    const auto& props = at(config(), "/$defs/" + ref.substr(ref.rfind('/') + 1) + "/properties").as_object();
    EXPECT_EQ(keys(props), keys(section.value())) << section.key();
    for (const auto& key : section.value().as_object())
      EXPECT_EQ(props.at(key.key()).at("default"), key.value()) << section.key() << "." << key.key();
  }
  EXPECT_EQ(at(config(), "/$defs/Interception/properties/hosts/default").as_array().size(), 4u);
}

TEST_F(SchemasTest, RulesAllowlistDefaultIsTheBuiltInList) {
  bj::array expected;
  for (const auto& e : kelp_engine::default_allowlist()) expected.emplace_back(e);
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_EQ(at(rules(), "/properties/allowlist/default"), expected);

  bj::value doc = rules();
  set_allowlist_default(doc);
  EXPECT_EQ(write(doc), write(rules()));  // a second time changes nothing, not even the order
}

// Where the default stands matters to the written document: replaced in place, or appended last.
TEST(SetAllowlistDefault, KeepsThePlaceOfAnExistingDefault) {
  std::string builtin;
  for (const auto& e : kelp_engine::default_allowlist()) builtin += (builtin.empty() ? "" : ",") + ("\"" + e + "\"");
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"properties":{"allowlist":{"default":[],"type":"array"}}})",
       R"({"properties":{"allowlist":{"default":[)" + builtin + R"(],"type":"array"}}})"},
      {R"({"properties":{"allowlist":{"type":"array"}}})",
       R"({"properties":{"allowlist":{"type":"array","default":[)" + builtin + "]}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bj::value doc = bj::parse(c.in);
    set_allowlist_default(doc);
    EXPECT_EQ(write(doc), c.out);
  }
}

TEST(Schemas, EveryCallGivesTheSameDocuments) {
  auto a = schemas();
  auto b = schemas();
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, doc] : a) EXPECT_EQ(write(doc), write(b.at(name))) << name;
}

// The documents against a real 2020-12 validator: each is a valid schema, accepts the default
// files and refuses unknown and legacy keys (the cases are in the script).
TEST(Schemas, RealValidatorAcceptsAndRefusesTheCases) {
  kelp_testing::TempDir dir;
  for (const auto& [name, doc] : schemas()) kelp_testing::write_file(dir / (name + ".json"), write(doc));
  kelp_testing::write_file(dir / "default_config.json", write(settings_to_json(Settings{}).value()));
  kelp_testing::write_file(dir / "default_rules.json", write(kelp_engine::rules_to_json(kelp_engine::RulesFile{})));

  const auto script = kelp_testing::source_dir() / "config" / "schemas_test.py";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + dir.path().string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace kelp_config
