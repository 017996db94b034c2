#pragma once
// Records of a configuration file read through a field table: each key's reader, whether the key
// is required, a second name it may go by, and keys read after the rest of the map.
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "text/conf_value.h"

namespace kelp_text::conf {

// Stores a read value into a field: `return read_into(read_bool(v), rec.flag);`
template <class T, class U>
[[nodiscard]] Status read_into(Result<T>&& r, U& field) {
  if (!r) return kelp::make_unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}

// An optional field whose null forms mean absent: null resets it, anything else is read.
template <class T>
[[nodiscard]] Status read_optional_into(const Value& v, std::optional<T>& field, Result<T> (*read)(const Value&)) {
  if (auto s = v.open(); !s) return s;
  if (v.null_form()) {
    field.reset();
    return {};
  }
  return read_into(read(v), field);
}

template <class R>
struct Field {
  std::string_view name;
  Status (*read)(const Value& v, R& record);
  bool required = false;
  // A second name read into the same field; a map holding both is refused as a repeat of `name`.
  std::string_view alias = {};
  // Read after the whole map was walked, in map order (options gathered beside a switch).
  bool deferred = false;
};

struct RecordOptions {
  // Keys that are not fields are skipped with their values instead of refused.
  bool ignore_unknown = false;
  // JSON only: the record may also be an array of its values in field order. Absent trailing
  // values keep their defaults; a missing required one is refused with "invalid length {its
  // place}, expected {expecting} with {fields} elements", more values than fields with "invalid
  // length {n}, expected fewer elements in array".
  bool json_array = false;
};

// The generic record walk behind read_record; `fields` is type-erased to keep it out of headers.
struct FieldView {
  std::string_view name;
  std::string_view alias;
  bool required;
  bool deferred;
};
[[nodiscard]] Status read_fields(const Value& v, std::string_view expecting, std::span<const FieldView> fields,
                                 const RecordOptions& options,
                                 const std::function<Status(std::size_t field, const Value& value)>& read);

// Reads a map (an empty plain value is an empty map) into `out`, which holds the defaults.
// `expecting` is the record's name in refusals ("struct RulesFile").
template <class R>
[[nodiscard]] Status read_record(const Value& v, std::string_view expecting, std::span<const Field<R>> fields,
                                 R& out, const RecordOptions& options = {}) {
  std::vector<FieldView> views;
  views.reserve(fields.size());
  for (const Field<R>& f : fields) views.push_back({f.name, f.alias, f.required, f.deferred});
  return read_fields(v, expecting, views, options,
                     [&](std::size_t i, const Value& value) { return fields[i].read(value, out); });
}

}  // namespace kelp_text::conf
