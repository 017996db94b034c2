#include "text/conf_scalars.h"

#include <boost/json.hpp>
#include <limits>

#include "text/conf_node.h"
#include "text/conf_typing.h"
#include "text/quote.h"

namespace kelp_text::conf {

namespace bj = boost::json;

namespace {

template <class T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  auto n = Access::open(v);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  if ((*n)->kind != Kind::integer || (*n)->custom_tag) return kelp::make_unexpected(v.invalid_type(name));
  const bool fits64 = !(*n)->neg && (*n)->mag <= std::numeric_limits<std::uint64_t>::max();
  if (!v.json() && !fits64) return kelp::make_unexpected(v.invalid_type(name));
  if ((*n)->neg || (*n)->mag > std::numeric_limits<T>::max()) return kelp::make_unexpected(v.invalid_value(name));
  return static_cast<T>((*n)->mag);
}

}  // namespace

Result<bool> read_bool(const Value& v) {
  auto n = Access::open(v);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  if ((*n)->kind != Kind::boolean || (*n)->custom_tag) return kelp::make_unexpected(v.invalid_type("a boolean"));
  return (*n)->b;
}

Result<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Result<float> read_f32(const Value& v) {
  auto n = Access::open(v);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  if ((*n)->custom_tag || ((*n)->kind != Kind::integer && (*n)->kind != Kind::floating))
    return kelp::make_unexpected(v.invalid_type("f32"));
  return static_cast<float>(v.number());
}

Result<std::string> read_text(const Value& v) {
  auto n = Access::open(v);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  if ((*n)->type != Node::Type::scalar || (v.json() && (*n)->kind != Kind::string))
    return kelp::make_unexpected(v.invalid_type("a string"));
  return (*n)->text;
}

Result<std::string> read_string(const Value& v) {
  auto n = Access::open(v);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  if ((*n)->kind != Kind::string) return kelp::make_unexpected(v.invalid_type("a string"));
  return (*n)->text;
}

Result<std::optional<std::string>> read_optional_text(const Value& v, std::string_view expected) {
  auto n = Access::open(v);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  if (v.null_form()) return std::optional<std::string>();
  if ((*n)->type != Node::Type::scalar || (v.json() && (*n)->kind != Kind::string))
    return kelp::make_unexpected(v.invalid_type(expected));
  return std::optional<std::string>((*n)->text);
}

namespace {
Result<std::vector<std::string>> read_list(const Value& v, bool empty_is_empty,
                                           Result<std::string> (*item)(const Value&)) {
  std::vector<std::string> out;
  Status s = v.items("a sequence", empty_is_empty, [&](const Value& x) -> Status {
    auto t = item(x);
    if (!t) return kelp::make_unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
    return {};
  });
  if (!s) return kelp::make_unexpected(std::move(s.error()));
  return out;
}
}  // namespace

Result<std::vector<std::string>> read_text_list(const Value& v) { return read_list(v, !v.json(), read_text); }
Result<std::vector<std::string>> read_string_list(const Value& v) { return read_list(v, false, read_string); }

Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> spellings) {
  auto n = Access::open(v);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  const Node* node = *n;
  auto unknown = [&](std::string_view name) {
    return kelp::make_unexpected(v.refuse("unknown variant " + ticked(name) + ", expected " + one_of(spellings)));
  };
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < spellings.size(); ++i)
      if (spellings[i] == name) return i;
    return std::nullopt;
  };
  if (v.json()) {
    if (node->kind == Kind::string) {
      if (auto i = find(node->text)) return *i;
      return unknown(node->text);
    }
    if (node->kind != Kind::map) return kelp::make_unexpected(v.invalid_type("string or map"));
    // A variant may also be written as a map of its name to null: {"audit": null}.
    if (node->kids.size() != 2) return kelp::make_unexpected(v.invalid_value("map with a single key"));
    const std::string_view name = node->kids[0]->text;
    auto i = find(name);
    if (!i) return unknown(name);
    const Value unit = Access::make(node->kids[1], Access::path(v), Access::ctx(v), Access::depth(v) + 1);
    if (unit.kind() != Kind::null) return kelp::make_unexpected(unit.invalid_type("unit"));
    return *i;
  }
  if (node->custom_tag) {
    const std::string_view name = std::string_view(node->tag).substr(node->tag.starts_with("!") ? 1 : 0);
    auto i = find(name);
    if (!i) return unknown(name);
    if (node->type == Node::Type::scalar) {
      Node plain = *node;
      plain.tag.clear();
      type_plain(plain);
      if (plain.kind == Kind::null) return *i;
    }
    return kelp::make_unexpected(v.invalid_type("unit value"));
  }
  if (node->type != Node::Type::scalar) return kelp::make_unexpected(v.invalid_type("a YAML tag starting with '!'"));
  if (auto i = find(node->text)) return *i;
  return unknown(node->text);
}

Result<bj::value> read_json(const Value& v) {
  auto n = Access::open(v);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  const Node* node = *n;
  if (node->custom_tag) return kelp::make_unexpected(v.invalid_type("any valid JSON value"));
  switch (node->kind) {
    case Kind::null:
      return bj::value(nullptr);
    case Kind::boolean:
      return bj::value(node->b);
    case Kind::integer:
      if (auto u = v.unsigned_value()) return bj::value(*u);
      if (auto s = v.signed_value()) return bj::value(*s);
      return bj::value(v.number());
    case Kind::floating:
      return bj::value(node->f);
    case Kind::string:
    case Kind::tagged:
      return bj::value(node->text);
    case Kind::sequence: {
      bj::array a;
      Status s = v.items("a sequence", false, [&](const Value& item) -> Status {
        auto x = read_json(item);
        if (!x) return kelp::make_unexpected(std::move(x.error()));
        a.push_back(std::move(*x));
        return {};
      });
      if (!s) return kelp::make_unexpected(std::move(s.error()));
      return bj::value(std::move(a));
    }
    case Kind::map: {
      bj::object o;
      Status s = v.entries("a map", [&](const Value& key, const Value& value) -> Status {
        auto k = read_text(key);
        if (!k) return kelp::make_unexpected(std::move(k.error()));
        auto x = read_json(value);
        if (!x) return kelp::make_unexpected(std::move(x.error()));
        o[*k] = std::move(*x);
        return {};
      });
      if (!s) return kelp::make_unexpected(std::move(s.error()));
      return bj::value(std::move(o));
    }
  }
  return bj::value(nullptr);
}

}  // namespace kelp_text::conf
