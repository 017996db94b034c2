#include "engine/walk.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "text/json.h"

namespace kelp_engine {

namespace bj = boost::json;

const KeyPolicy& walk_all() {
  static const WalkAll all;
  return all;
}

const KeyPolicy& user_data() {
  static const UserData data;
  return data;
}

namespace {

// Visits the member names of `o` and renames the members the visitor renamed, in place.
kelp::expected<void, Error> visit_names(bj::object& o, Visitor& visit, NameClash clash) {
  std::vector<std::pair<std::size_t, bj::string>> renamed;
  for (std::size_t i = 0; i < o.size(); ++i) {
    const std::string_view key = (o.begin() + static_cast<std::ptrdiff_t>(i))->key();
    bj::string name(key, o.storage());
    if (auto r = visit(name, StrKind::name, {}); !r) return r;
    if (std::string_view(name) != key) renamed.emplace_back(i, std::move(name));
  }
  if (renamed.empty()) return {};
  std::vector<std::string_view> names;
  names.reserve(o.size());
  for (std::size_t i = 0, r = 0; i < o.size(); ++i) {
    if (r < renamed.size() && renamed[r].first == i) {
      names.push_back(renamed[r++].second);
    } else {
      names.push_back((o.begin() + static_cast<std::ptrdiff_t>(i))->key());
    }
  }
  // Checked before anything moves, so that a refused object stays whole.
  std::vector<std::string_view> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    if (clash == NameClash::keep) return {};
    return kelp::make_unexpected(Error::member_names());
  }
  bj::object fresh(o.storage());
  fresh.reserve(o.size());
  for (std::size_t i = 0; i < o.size(); ++i) {
    fresh.emplace(names[i], std::move((o.begin() + static_cast<std::ptrdiff_t>(i))->value()));
  }
  o = std::move(fresh);
  return {};
}

}  // namespace

namespace {

bool whole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

}  // namespace

std::string_view number_text(const bj::value& number, NumberBuffer& buffer) {
  char* end = buffer;
  if (number.is_int64()) {
    end = std::to_chars(buffer, buffer + sizeof buffer, number.get_int64()).ptr;
  } else if (number.is_uint64()) {
    end = std::to_chars(buffer, buffer + sizeof buffer, number.get_uint64()).ptr;
  } else if (number.is_double() && whole(number.get_double())) {
    // A whole number written with a fraction or an exponent ("4111111111111111.0", "41e2") is
    // shown by its digits, as a value found in it (a card, a phone) is written: the token goes out
    // as the client wrote it unless that text is found.
    end = std::to_chars(buffer, buffer + sizeof buffer, number.get_double(), std::chars_format::fixed).ptr;
  } else if (number.is_double()) {
    std::string text;
    kelp_text::json::write_double(number.get_double(), text);
    const std::size_t n = std::min(text.size(), sizeof buffer);
    std::copy_n(text.data(), n, buffer);
    end = buffer + n;
  }
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The text the number token `t` reads back as, when that is `t` itself, or `t` without the
// ".0" of a whole number: the parser reads it, then number_text writes it. Empty otherwise. A
// token with an exponent, a leading zero, a minus before a zero or more than 15 digits is left
// to the parser, and so is a fraction whose last digit is 0 other than "X.0"
// (the shortest form drops it). An integer is read as the integer it writes, when it fits 64
// bits. A fraction of at most 15 digits is read by one exact division of its digits (below
// 2^53) by a power of ten (10^22 at most), so its value is the one nearest to it, and no other
// decimal of 15 digits or fewer is nearest to that value: its shortest form has the same
// digits. That form is fixed, not scientific, whenever the part before the point is not 0
// (fixed is then never longer) or the fraction starts with a digit other than 0. "X.0" is a whole
// number below 10^15, written as X.
std::optional<std::string_view> read_back(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_from = i;
  while (i < t.size() && digit(t[i])) ++i;
  const std::size_t int_to = i;
  if (int_to == int_from) return std::nullopt;
  if (t[int_from] == '0' && (int_to - int_from > 1 || int_from > 0)) return std::nullopt;  // "07", "-0..."
  if (i == t.size()) {
    // Up to 18 digits fit either way.
    if (int_to - int_from <= 18) return t;
    if (int_from == 0) {
      std::uint64_t u;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), u);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return t;
      return std::nullopt;
    }
    std::int64_t v;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return t;
    return std::nullopt;
  }
  if (t[i] != '.') return std::nullopt;
  const std::size_t frac_from = ++i;
  while (i < t.size() && digit(t[i])) ++i;
  if (i != t.size() || i == frac_from) return std::nullopt;  // an exponent, or no digits after the point
  if ((int_to - int_from) + (i - frac_from) > 15) return std::nullopt;
  const bool whole_zero = t[int_from] == '0';
  if (i - frac_from == 1 && t[frac_from] == '0') return t.substr(0, int_to);  // "X.0"
  if (t[i - 1] == '0') return std::nullopt;
  if (whole_zero && t[frac_from] == '0') return std::nullopt;
  return t;
}

}  // namespace

std::string_view number_token_text(std::string_view token, NumberBuffer& buffer) {
  if (const auto text = read_back(token)) return *text;
  boost::system::error_code ec;
  const bj::value v = bj::parse(bj::string_view(token.data(), token.size()), ec);
  if (ec || !v.is_number()) return {};
  return number_text(v, buffer);
}

kelp::expected<void, Error> walk(bj::value& value, const KeyPolicy& policy, Visitor visit, NameClash clash,
                                 Numbers numbers) {
  struct Frame {
    bj::value* container;
    const KeyPolicy* policy;
    std::size_t next = 0;
    std::size_t actions = 0;  // where this object's actions start in `actions`
    bool map = false;         // an object whose member names the user chose
  };
  std::vector<Frame> stack;
  std::vector<KeyAction> actions;  // of every object on the stack, in stack order
  // Room for a usual answer's or request's depth and members at once, not grown step by step.
  stack.reserve(8);
  actions.reserve(32);

  // Visits a string or enters a container; returns the visitor's error. `map`: an object whose
  // member names the user chose.
  // `data`: whether `v` stands in the user's own data.
  auto enter = [&](bj::value& v, const KeyPolicy* p, std::string_view name, bool map,
                   bool data) -> kelp::expected<void, Error> {
    if (v.is_string()) return visit(v.get_string(), StrKind::text, name);
    if (v.is_number()) {
      if (!data || numbers == Numbers::skip) return {};
      NumberBuffer buffer;
      const std::string_view text = number_text(v, buffer);
      bj::string s(text, v.storage());
      if (auto r = visit(s, StrKind::number, name); !r) return r;
      if (std::string_view(s) != text) v = std::move(s);
      return {};
    }
    if (v.is_array()) {
      stack.push_back(Frame{&v, p, 0, actions.size()});
    } else if (v.is_object()) {
      if (map || p->names_are_data()) {
        if (auto r = visit_names(v.get_object(), visit, clash); !r) return r;
      }
      const bj::object& o = v.get_object();
      const std::size_t base = actions.size();
      for (const auto& member : o) actions.push_back(map ? KeyAction::walk : p->action(o, std::string_view(member.key())));
      stack.push_back(Frame{&v, p, 0, base, map});
    }
    return {};
  };

  if (auto r = enter(value, &policy, {}, false, policy.names_are_data()); !r) return r;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.container->is_array()) {
      bj::array& a = f.container->get_array();
      if (f.next == a.size()) {
        stack.pop_back();
        continue;
      }
      bj::value& child = a[f.next++];
      if (auto r = enter(child, f.policy, {}, false, f.policy->names_are_data()); !r) return r;
      continue;
    }
    bj::object& o = f.container->get_object();
    if (f.next == o.size()) {
      actions.resize(f.actions);
      stack.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    auto& member = *(o.begin() + static_cast<std::ptrdiff_t>(i));
    bj::value& child = member.value();
    const std::string_view name = member.key();
    const KeyPolicy* p = f.policy;  // `f` may move when a frame is pushed
    const bool data = f.map || p->names_are_data();
    switch (actions[f.actions + i]) {
      case KeyAction::skip: break;
      case KeyAction::walk:
        if (auto r = enter(child, p, name, false, data); !r) return r;
        break;
      case KeyAction::walk_all:
        if (auto r = enter(child, &user_data(), name, false, true); !r) return r;
        break;
      case KeyAction::json:
        if (child.is_string()) {
          if (auto r = visit(child.get_string(), StrKind::json, name); !r) return r;
        } else if (auto r = enter(child, &user_data(), name, false, true); !r) {
          return r;
        }
        break;
      case KeyAction::map:
        if (auto r = enter(child, p, name, child.is_object(), data); !r) return r;
        break;
    }
  }
  return {};
}

std::string json_strings(const bj::value& value) {
  std::string out;
  std::vector<const bj::value*> stack{&value};
  while (!stack.empty()) {
    const bj::value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      out.append(v->get_string().data(), v->get_string().size());
      out.push_back('\n');
    } else if (v->is_array()) {
      const bj::array& a = v->get_array();
      for (auto it = a.rbegin(); it != a.rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      const bj::object& o = v->get_object();
      for (auto it = o.end(); it != o.begin();) stack.push_back(&(--it)->value());
    }
  }
  return out;
}

}  // namespace kelp_engine
