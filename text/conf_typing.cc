#include "text/conf_typing.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kelp_text::conf {

namespace {

bool all_digits(std::string_view s, int radix) {
  if (s.empty()) return false;
  for (const char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= radix) return false;
  }
  return true;
}

// Digits in `radix` into a 128-bit magnitude; false on overflow beyond `limit`.
bool parse_mag(std::string_view s, int radix, u128 limit, u128& out) {
  if (!all_digits(s, radix)) return false;
  u128 v = 0;
  for (const char c : s) {
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (v > (limit - static_cast<u128>(d)) / static_cast<u128>(radix)) return false;
    v = v * static_cast<u128>(radix) + static_cast<u128>(d);
  }
  out = v;
  return true;
}

bool digits_but_not_number(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.size() <= 1 || s[0] != '0') return false;
  for (const char c : s.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool parse_radix_prefixed(std::string_view s, u128 limit, u128& out, bool& matched) {
  matched = false;
  static constexpr std::pair<std::string_view, int> kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};
  for (const auto& [prefix, radix] : kPrefixes) {
    if (!s.starts_with(prefix)) continue;
    matched = true;
    const std::string_view rest = s.substr(2);
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) return false;
    return parse_mag(rest, radix, limit, out);
  }
  return false;
}

constexpr u128 kU128Max = ~static_cast<u128>(0);
constexpr u128 kI128NegMax = static_cast<u128>(1) << 127;

// YAML 1.2 integers as the configuration files take them.
bool parse_int(std::string_view s, bool& neg, u128& mag) {
  // Unsigned: an optional single "+", then a radix prefix or decimal digits.
  {
    std::string_view u = s;
    bool ok = true;
    if (!u.empty() && u[0] == '+') {
      u.remove_prefix(1);
      if (!u.empty() && (u[0] == '+' || u[0] == '-')) ok = false;
    }
    if (ok) {
      bool matched = false;
      if (parse_radix_prefixed(u, kU128Max, mag, matched)) {
        neg = false;
        return true;
      }
      if (!matched && !u.empty() && u[0] != '+' && u[0] != '-' && !digits_but_not_number(s) &&
          parse_mag(u, 10, kU128Max, mag)) {
        neg = false;
        return true;
      }
    }
  }
  // Negative.
  if (s.size() > 1 && s[0] == '-') {
    const std::string_view n = s.substr(1);
    bool matched = false;
    if (parse_radix_prefixed(n, kI128NegMax, mag, matched)) {
      neg = true;
      return true;
    }
    if (!matched && !digits_but_not_number(s) && parse_mag(n, 10, kI128NegMax, mag)) {
      neg = true;
      return true;
    }
  }
  return false;
}

// A decimal number as the float reader takes it: sign, digits with an optional point, exponent.
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool parse_float(std::string_view s, double& out) {
  std::string_view u = s;
  if (!u.empty() && u[0] == '+') {
    u.remove_prefix(1);
    if (!u.empty() && (u[0] == '+' || u[0] == '-')) return false;
  }
  if (u == ".inf" || u == ".Inf" || u == ".INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!float_syntax(u)) return false;
  const std::string z(u);
  const double d = std::strtod(z.c_str(), nullptr);
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

}  // namespace

void type_plain(Node& n) {
  const std::string_view t = n.text;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    n.kind = Kind::null;
  } else if (t == "true" || t == "True" || t == "TRUE") {
    n.kind = Kind::boolean;
    n.b = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    n.kind = Kind::boolean;
    n.b = false;
  } else if (parse_int(t, n.neg, n.mag)) {
    // "-0" keeps its sign: it is zero to a signed reader but refused by an unsigned one, which
    // takes only a "+" before its digits.
    n.kind = Kind::integer;
  } else if (!digits_but_not_number(t) && parse_float(t, n.f)) {
    n.kind = Kind::floating;
  } else {
    n.kind = Kind::string;
  }
}

void type_scalar(Node& n) {
  if (n.tag.empty() || n.tag == "!") {
    if (n.plain) type_plain(n);
    else n.kind = Kind::string;
  } else if (n.tag == "tag:yaml.org,2002:str") {
    n.kind = Kind::string;
  } else if (n.tag.starts_with(kCoreTag)) {
    type_plain(n);
  } else {
    n.kind = Kind::tagged;
    n.custom_tag = true;
  }
}

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  char buf[48];
  char* p = buf + sizeof buf;
  while (v) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

// A double as it is shown in refusals: shortest digits, no exponent, ".0" on integral values.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace kelp_text::conf
