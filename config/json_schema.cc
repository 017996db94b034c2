#include "config/json_schema.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <string>

namespace kelp_config::schema {

namespace bj = boost::json;

namespace {
bj::object integer(std::string_view format) {
  return bj::object{{"type", "integer"}, {"format", format}, {"minimum", 0}};
}
}  // namespace

bj::object boolean() { return {{"type", "boolean"}}; }
bj::object uint16() {
  bj::object o = integer("uint16");
  o["maximum"] = 65535;
  return o;
}
bj::object uint32() { return integer("uint32"); }
bj::object uint64() { return integer("uint64"); }
bj::object float32() { return {{"type", "number"}, {"format", "float"}}; }
bj::object string() { return {{"type", "string"}}; }
bj::object ip() { return {{"type", "string"}, {"format", "ip"}}; }
bj::object array_of(bj::object items) { return {{"type", "array"}, {"items", std::move(items)}}; }
bj::object map_of(bj::object values) {
  return {{"type", "object"}, {"additionalProperties", std::move(values)}};
}
bj::object any_map() { return {{"type", "object"}, {"additionalProperties", true}}; }

bj::object nullable(bj::object form) {
  if (auto* t = form.if_contains("type")) {
    if (t->is_string()) {
      *t = bj::array{t->as_string(), "null"};
    } else if (t->is_array()) {
      t->as_array().emplace_back("null");
    }
  }
  return form;
}

bj::object enumeration(std::span<const EnumValue> values) {
  bj::array plain;
  bj::array described;
  for (const auto& v : values) {
    if (v.description.empty())
      plain.emplace_back(v.value);
    else
      described.emplace_back(bj::object{{"description", v.description}, {"type", "string"}, {"const", v.value}});
  }
  if (described.empty()) return {{"type", "string"}, {"enum", std::move(plain)}};
  bj::array one_of;
  if (!plain.empty()) one_of.emplace_back(bj::object{{"type", "string"}, {"enum", std::move(plain)}});
  for (auto& d : described) one_of.emplace_back(std::move(d));
  return {{"oneOf", std::move(one_of)}};
}

Record& Record::key(std::string_view name, bj::object form, std::string_view description,
                    bj::value default_value) {
  if (!description.empty()) form["description"] = description;
  form["default"] = std::move(default_value);
  properties_[name] = std::move(form);
  return *this;
}

Record& Record::required(std::string_view name, bj::object form, std::string_view description) {
  if (!description.empty()) form["description"] = description;
  properties_[name] = std::move(form);
  required_.emplace_back(name);
  return *this;
}

bj::object Record::build(std::string_view description, bool closed) {
  bj::object o{{"type", "object"}};
  if (closed) o["additionalProperties"] = false;
  if (!properties_.empty()) o["properties"] = std::move(properties_);
  if (!required_.empty()) o["required"] = std::move(required_);
  if (!description.empty()) o["description"] = description;
  return o;
}

bj::object Generator::named(std::string_view name, const std::function<bj::object(Generator&)>& build) {
  if (!defs_.contains(name)) {
    defs_[name] = nullptr;  // keeps the place of first reference while the definition is built
    bj::object def = build(*this);
    defs_[name] = std::move(def);
  }
  return {{"$ref", "#/$defs/" + std::string(name)}};
}

bj::value Generator::root(std::string_view title, bj::object schema) {
  if (!schema.contains("title")) schema["title"] = title;
  schema["$schema"] = kMetaSchema;
  if (!defs_.empty()) schema["$defs"] = std::move(defs_);
  defs_ = {};
  order_members(schema);
  return schema;
}

void order_members(bj::object& schema) {
  static constexpr std::string_view kFirst[] = {"$schema", "title", "description", "type", "format", "properties"};
  bj::object out;
  out.reserve(schema.size());
  for (auto key : kFirst)
    if (auto* v = schema.if_contains(key)) out[key] = std::move(*v);
  for (auto& m : schema)
    if (!out.contains(m.key()) && m.key() != "$defs") out[m.key()] = std::move(m.value());
  if (auto* v = schema.if_contains("$defs")) out["$defs"] = std::move(*v);
  schema = std::move(out);

  auto each_value = [](bj::value* v) {
    if (v && v->is_object())
      for (auto& m : v->as_object())
        if (m.value().is_object()) order_members(m.value().as_object());
  };
  auto one = [](bj::value* v) {
    if (v && v->is_object()) order_members(v->as_object());
  };
  each_value(schema.if_contains("properties"));
  each_value(schema.if_contains("$defs"));
  one(schema.if_contains("items"));
  one(schema.if_contains("additionalProperties"));
  for (auto key : {"oneOf", "anyOf", "allOf"})
    if (auto* v = schema.if_contains(key); v && v->is_array())
      for (auto& e : v->as_array())
        if (e.is_object()) order_members(e.as_object());
}

}  // namespace kelp_config::schema
