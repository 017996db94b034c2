#pragma once
// A small JSON Schema (2020-12) generator for the configuration files' records. Each record or
// enumeration type writes its own schema with these pieces; named types go under "$defs" in the
// order they are first met and are referenced as "#/$defs/<name>" everywhere.
//
//   kelp_config::schema::Generator gen;
//   schema::Record r;
//   r.key("port", schema::uint16(), "Port of the admin API.", 8788);
//   r.key("mode", gen.named("Mode", [](auto&) { return schema::enumeration(kModeValues); }), {}, "redact");
//   boost::json::value doc = gen.root("AdminSettings", r.build());
//
// Members of every schema object are written "$schema", "title", "description", "type", "format",
// "properties" first, then the others in the order they were added, then "$defs".
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace kelp_config::schema {

inline constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

// Forms of the value types, written in place.
boost::json::object boolean();
boost::json::object uint16();   // integer, format uint16, 0 to 65535
boost::json::object uint32();   // integer, format uint32, minimum 0
boost::json::object uint64();   // integer, format uint64, minimum 0
boost::json::object float32();  // number, format float
boost::json::object string();
boost::json::object ip();       // string, format ip
boost::json::object array_of(boost::json::object items);
boost::json::object map_of(boost::json::object values);  // object whose values all fit `values`
boost::json::object any_map();                           // object with values of any kind
// An optional value: the inner form with "null" added to its "type".
boost::json::object nullable(boost::json::object form);

// One value of an enumeration and its text (empty: none).
struct EnumValue {
  std::string_view value;
  std::string_view description;
};
// Values written as strings in declaration order: a plain "enum" when none has a text; "oneOf"
// with one const per value when all have; else "oneOf" with the plain values first, then one
// const per described value.
boost::json::object enumeration(std::span<const EnumValue> values);

// A record: its keys in declaration order.
class Record {
 public:
  // A key with a default (a description may be empty).
  Record& key(std::string_view name, boost::json::object form, std::string_view description,
              boost::json::value default_value);
  // A key without a default: listed in "required".
  Record& required(std::string_view name, boost::json::object form, std::string_view description);
  // The record's schema; `closed` writes "additionalProperties": false.
  boost::json::object build(std::string_view description = {}, bool closed = true);

 private:
  boost::json::object properties_;
  boost::json::array required_;
};

class Generator {
 public:
  // A reference to the named type; its definition is built on first use (which may define
  // further types, placed after it).
  boost::json::object named(std::string_view name, const std::function<boost::json::object(Generator&)>& build);
  // The root document of a type: its schema with "title", "$schema" and the definitions, every
  // schema object's members in the fixed order.
  boost::json::value root(std::string_view title, boost::json::object schema);

 private:
  boost::json::object defs_;
};

// Puts the members of a schema object, and of every schema inside it, in the fixed order.
void order_members(boost::json::object& schema);

}  // namespace kelp_config::schema
