#include "text/conf_record.h"

#include <string>

#include "text/conf_node.h"
#include "text/quote.h"

namespace kelp_text::conf {

Status read_fields(const Value& v, std::string_view expecting, std::span<const FieldView> fields,
                   const RecordOptions& options, const std::function<Status(std::size_t, const Value&)>& read) {
  auto opened = Access::open(v);
  if (!opened) return kelp::make_unexpected(std::move(opened.error()));
  const Node* node = *opened;
  std::vector<std::string_view> names;
  for (const FieldView& f : fields) {
    names.push_back(f.name);
    if (!f.alias.empty()) names.push_back(f.alias);
  }

  if (v.json() && options.json_array && node->type == Node::Type::sequence) {
    const std::size_t n = node->kids.size();
    std::size_t i = 0;
    Status status = v.items("a sequence", false, [&](const Value& item) -> Status {
      const std::size_t at = i++;
      if (at >= fields.size()) return {};
      return read(at, item);
    });
    if (!status) return status;
    // The length named is the place of the first required value missing, as a sequence that
    // ends there would be read: absent values before it took their defaults.
    for (std::size_t f = n; f < fields.size(); ++f) {
      if (fields[f].required) {
        return kelp::make_unexpected(v.refuse("invalid length " + std::to_string(f) + ", expected " +
                                              std::string(expecting) + " with " + std::to_string(fields.size()) +
                                              (fields.size() == 1 ? " element" : " elements")));
      }
    }
    if (n > fields.size())
      return kelp::make_unexpected(v.refuse("invalid length " + std::to_string(n) + ", expected fewer elements in array"));
    return {};
  }

  if (!v.empty_plain() && node->type != Node::Type::map) return kelp::make_unexpected(v.invalid_type(expecting));

  std::vector<bool> seen(fields.size(), false);
  // Deferred values are read after the walk, so they keep what rebuilds their place (the walk's
  // path steps live only as long as it does).
  struct Later {
    std::size_t field;
    Value value;
    std::string_view key;
  };
  std::vector<Later> deferred;
  auto duplicate = [&](std::size_t f) {
    return kelp::make_unexpected(v.refuse("duplicate field `" + std::string(fields[f].name) + "`"));
  };
  Status status = v.entries(expecting, [&](const Value& key, const Value& value) -> Status {
    auto k = Access::open(key);
    if (!k) return kelp::make_unexpected(std::move(k.error()));
    if ((*k)->type != Node::Type::scalar) {
      Refusal r = key.invalid_type("field identifier");
      return kelp::make_unexpected(v.json() ? r : Refusal(r.message(), v.location(), (*k)->mark));
    }
    const std::string_view name = (*k)->text;
    std::size_t f = 0;
    while (f < fields.size() && fields[f].name != name && (fields[f].alias.empty() || fields[f].alias != name)) ++f;
    if (f == fields.size()) {
      if (options.ignore_unknown) return {};
      std::string msg = "unknown field " + ticked(name);
      msg += names.empty() ? ", there are no fields" : ", expected " + one_of(names);
      if (v.json()) return kelp::make_unexpected(Refusal::in_json(std::move(msg), v.location()));
      return kelp::make_unexpected(Refusal(std::move(msg), v.location(), (*k)->mark));
    }
    if (fields[f].deferred) {
      deferred.push_back({f, value, Access::path(value)->key});
      return {};
    }
    if (seen[f]) return duplicate(f);
    seen[f] = true;
    return read(f, value);
  });
  if (!status) return status;
  for (const Later& later : deferred) {
    const std::size_t f = later.field;
    if (seen[f]) return duplicate(f);
    seen[f] = true;
    const PathStep step{Access::path(v), later.key, 0, false};
    const Value value = Access::make(Access::node(later.value), &step, Access::ctx(v), Access::depth(later.value));
    if (auto s = read(f, value); !s) return s;
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f])
      return kelp::make_unexpected(v.refuse("missing field `" + std::string(fields[f].name) + "`"));
  }
  return {};
}

}  // namespace kelp_text::conf
