#include "adapters/body.h"

#include <boost/json.hpp>

#include "text/json.h"

namespace kelp_adapters {

namespace bj = boost::json;

std::optional<std::string> hint(std::span<const bj::value* const> parts) {
  std::string out;
  for (const bj::value* p : parts) {
    if (p == nullptr) continue;
    out.push_back(out.empty() ? '[' : ',');
    kelp_text::json::write(*p, out);
  }
  if (out.empty()) return std::nullopt;
  out.push_back(']');
  return out;
}

std::optional<std::string> hint(std::initializer_list<const bj::value*> parts) {
  return hint(std::span<const bj::value* const>(parts.begin(), parts.size()));
}

std::uint64_t count_where(const bj::value& value, const std::function<bool(const bj::object&)>& test) {
  std::uint64_t n = 0;
  // Bodies come from the depth-bounded parser, but a walk without recursion costs nothing more.
  std::vector<const bj::value*> todo{&value};
  while (!todo.empty()) {
    const bj::value* v = todo.back();
    todo.pop_back();
    if (const bj::array* a = v->if_array()) {
      for (auto it = a->rbegin(); it != a->rend(); ++it) todo.push_back(&*it);
    } else if (const bj::object* o = v->if_object()) {
      if (test(*o)) ++n;
      for (const auto& kv : *o) todo.push_back(&kv.value());
    }
  }
  return n;
}

std::uint64_t count_types(const bj::value& value, std::initializer_list<std::string_view> types) {
  return count_where(value, [&](const bj::object& o) { return type_is_one_of(o, types); });
}

bool type_is_one_of(const bj::object& o, std::initializer_list<std::string_view> types) {
  auto t = string_member(o, "type");
  return t && std::find(types.begin(), types.end(), *t) != types.end();
}

const bj::value* member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

std::optional<std::string_view> string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

const bj::object* object_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

std::optional<std::uint64_t> index_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace kelp_adapters
