#include "config/json_patch.h"

#include <algorithm>
#include <boost/json/value.hpp>

namespace kelp_config {
namespace bj = boost::json;

void merge_patch(bj::value& target, const bj::value& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  bj::object& t = target.get_object();
  for (const auto& kv : patch.get_object()) {
    if (kv.value().is_null()) {
      // object::erase moves the last member into the freed place.
      if (auto it = t.find(kv.key()); it != t.end()) t.erase(it);
      continue;
    }
    merge_patch(t[kv.key()], kv.value());
  }
}

namespace {

void diff(const bj::value& old, const bj::value& now, const std::string& prefix, std::vector<std::string>& out) {
  if (old.is_object() && now.is_object()) {
    const bj::object& a = old.get_object();
    const bj::object& b = now.get_object();
    std::vector<std::string_view> names;
    names.reserve(a.size() + b.size());
    for (const auto& kv : a) names.push_back(kv.key());
    for (const auto& kv : b) names.push_back(kv.key());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    static const bj::value kNull;
    for (const std::string_view name : names) {
      const bj::value* x = a.if_contains(name);
      const bj::value* y = b.if_contains(name);
      std::string path = prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
      diff(x ? *x : kNull, y ? *y : kNull, path, out);
    }
    return;
  }
  // Boost.JSON compares integers by value across its two integer kinds, never an integer with a
  // double, and objects member by member whatever their order.
  if (!(old == now)) out.push_back(prefix);
}

}  // namespace

std::vector<std::string> changed_paths(const bj::value& old, const bj::value& now, std::string_view prefix) {
  std::vector<std::string> out;
  diff(old, now, std::string(prefix), out);
  return out;
}

std::optional<std::string> set_path(bj::value& root, std::string_view dotted, const bj::value& value) {
  std::vector<std::string_view> segs;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', at);
    segs.push_back(dotted.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  bj::value* cur = &root;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!cur->is_object()) {
      std::string before;
      for (std::size_t j = 0; j < i; ++j) {
        if (j) before += '.';
        before += segs[j];
      }
      return before + " is not a section";
    }
    bj::value* member = cur->get_object().if_contains(segs[i]);
    if (member == nullptr || segs[i].empty()) return std::string("no such setting");
    if (i + 1 < segs.size()) {
      cur = member;
      continue;
    }
    bj::value* enabled = member->is_object() ? member->get_object().if_contains("enabled") : nullptr;
    if (enabled != nullptr && value.is_bool()) {
      *enabled = value.get_bool();
    } else if (enabled != nullptr && value.is_string()) {
      const std::string_view s = value.get_string();
      *enabled = (s == "true" || s == "yes" || s == "on");
    } else {
      *member = value;
    }
  }
  return std::nullopt;
}

}  // namespace kelp_config
