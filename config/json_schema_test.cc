#include "config/json_schema.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "text/json.h"

namespace kelp_config::schema {
namespace {

namespace bj = boost::json;
using kelp_text::json::write;

TEST(JsonSchema, EnumerationForms) {
  const EnumValue none[] = {{"keychain", {}}, {"file", {}}};
  const EnumValue all[] = {{"warn", "Flag it."}, {"block", "Refuse it."}};
  const EnumValue some[] = {{"system", "From the environment."}, {"none", {}}, {"custom", {}}};
  EXPECT_EQ(write(enumeration(none)), R"({"type":"string","enum":["keychain","file"]})");
  EXPECT_EQ(write(enumeration(all)),
            R"({"oneOf":[{"description":"Flag it.","type":"string","const":"warn"},)"
            R"({"description":"Refuse it.","type":"string","const":"block"}]})");
  // the values without a text come first, whatever their place
  EXPECT_EQ(write(enumeration(some)),
            R"({"oneOf":[{"type":"string","enum":["none","custom"]},)"
            R"({"description":"From the environment.","type":"string","const":"system"}]})");
}

TEST(JsonSchema, Forms) {
  struct Case {
    bj::object form;
    const char* json;
  };
  const Case cases[] = {
      {boolean(), R"({"type":"boolean"})"},
      {uint16(), R"({"type":"integer","format":"uint16","minimum":0,"maximum":65535})"},
      {uint32(), R"({"type":"integer","format":"uint32","minimum":0})"},
      {uint64(), R"({"type":"integer","format":"uint64","minimum":0})"},
      {float32(), R"({"type":"number","format":"float"})"},
      {ip(), R"({"type":"string","format":"ip"})"},
      {nullable(string()), R"({"type":["string","null"]})"},
      {array_of(string()), R"({"type":"array","items":{"type":"string"}})"},
      {map_of(boolean()), R"({"type":"object","additionalProperties":{"type":"boolean"}})"},
      {any_map(), R"({"type":"object","additionalProperties":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.form), c.json);
}

// Definitions come in the order of first reference, a record's own types right after it, even
// when a later key refers to a type met earlier.
TEST(JsonSchema, DefinitionsInOrderOfFirstReferenceAndMembersInTheFixedOrder) {
  Generator gen;
  auto inner = [](Generator&) {
    Record r;
    r.key("x", uint32(), "An x.", 1);
    return r.build("Inner record.");
  };
  auto outer = [&](Generator& g) {
    Record r;
    r.key("a", g.named("Inner", inner), "First.", bj::object{{"x", 1}});
    r.required("b", string(), {});
    return r.build({}, false);
  };
  Record root;
  root.key("outer", gen.named("Outer", outer), {}, nullptr);
  root.key("again", gen.named("Inner", inner), {}, bj::object{{"x", 2}});
  root.key("last", gen.named("Last", [](Generator&) { return Record().build(); }), {}, bj::object{});
  bj::value doc = gen.root("Root", root.build("The root."));
  EXPECT_EQ(write(doc),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Root","description":"The root.",)"
            R"("type":"object","properties":{"outer":{"$ref":"#/$defs/Outer","default":null},)"
            R"("again":{"$ref":"#/$defs/Inner","default":{"x":2}},"last":{"$ref":"#/$defs/Last","default":{}}},)"
            R"("additionalProperties":false,"$defs":{"Outer":{"type":"object","properties":{"a":{)"
            R"("description":"First.","$ref":"#/$defs/Inner","default":{"x":1}},"b":{"type":"string"}},)"
            R"("required":["b"]},"Inner":{"description":"Inner record.","type":"object","properties":{"x":{)"
            R"("description":"An x.","type":"integer","format":"uint32","minimum":0,"default":1}},)"
            R"("additionalProperties":false},"Last":{"type":"object","additionalProperties":false}}})");
}

TEST(JsonSchema, RootWithoutDefinitionsHasNoDefs) {
  Generator gen;
  Record r;
  r.key("v", uint32(), {}, 0);
  bj::value doc = gen.root("Plain", r.build());
  EXPECT_FALSE(doc.as_object().contains("$defs"));
}

TEST(JsonSchema, OrderMembersLeavesDefaultsAlone) {
  bj::object o = bj::parse(R"({"default":{"type":1,"description":2},"type":"object","description":"d"})").as_object();
  order_members(o);
  EXPECT_EQ(write(o), R"({"description":"d","type":"object","default":{"type":1,"description":2}})");
}

}  // namespace
}  // namespace kelp_config::schema
