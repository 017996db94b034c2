#include "config/yaml_emit.h"

#include <boost/json/value.hpp>
#include <cmath>
#include <cstdio>

#include "text/escape.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_config {
namespace bj = boost::json;

namespace {

bool lower_equals(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// A conservative test: letters, digits and a few marks, starting with a letter or "/", and not a
// word any YAML reader takes for a boolean or null.
bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  const char first = s.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '/')) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '/' || c == '-' || c == '+' || c == '@' || c == ':';
    if (!ok) return false;
  }
  if (s.back() == ':') return false;
  for (const std::string_view w : {"true", "false", "null", "yes", "no", "on", "off", "y", "n"})
    if (lower_equals(s, w)) return false;
  return true;
}

void hex_escape(char32_t c, std::string& out) {
  char buf[16];
  if (c <= 0xFF)
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
  else
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
  out += buf;
}

// YAML's printable set: everything outside it must be escaped inside double quotes.
bool printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void scalar(std::string_view s, std::string& out) {
  if (plain_safe(s)) {
    out += s;
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const char32_t c = kelp_text::unicode::decode_at(s, i, &len);
    if (!kelp_text::append_short_escape(c, out)) {
      if (printable(c) && c != 0x85 && c != 0xFEFF)
        out.append(s, i, len);
      else
        hex_escape(c, out);
    }
    i += len;
  }
  out += '"';
}

void number(const bj::value& v, std::string& out) {
  if (v.is_double()) {
    const double d = v.get_double();
    if (std::isnan(d)) {
      out += ".nan";
    } else if (std::isinf(d)) {
      out += d < 0 ? "-.inf" : ".inf";
    } else {
      kelp_text::json::write_double(d, out);
    }
  } else if (v.is_int64()) {
    out += std::to_string(v.get_int64());
  } else {
    out += std::to_string(v.get_uint64());
  }
}

bool is_block(const bj::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

void inline_value(const bj::value& v, std::string& out) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: number(v, out); break;
    case bj::kind::string: scalar(v.get_string(), out); break;
    case bj::kind::array: out += "[]"; break;
    case bj::kind::object: out += "{}"; break;
  }
}

void block(const bj::value& v, int indent, std::string& out);

// `prefix` has been written already on the current line ("key:" or "- ").
void member_value(const bj::value& v, int indent, std::string& out) {
  if (!is_block(v)) {
    out += ' ';
    inline_value(v, out);
    out += '\n';
    return;
  }
  out += '\n';
  // Lists under a key sit at the key's indentation, maps one step in.
  block(v, v.is_array() ? indent : indent + 2, out);
}

void block(const bj::value& v, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      out += pad;
      scalar(kv.key(), out);
      out += ':';
      member_value(kv.value(), indent, out);
    }
    return;
  }
  for (const bj::value& item : v.get_array()) {
    out += pad;
    out += '-';
    if (!is_block(item)) {
      out += ' ';
      inline_value(item, out);
      out += '\n';
    } else {
      // A nested block starts on its own line, two columns in; every reader accepts that.
      out += '\n';
      block(item, indent + 2, out);
    }
  }
}

}  // namespace

std::string yaml_block(const bj::value& v) {
  std::string out;
  if (!is_block(v)) {
    inline_value(v, out);
    out += '\n';
    return out;
  }
  block(v, 0, out);
  return out;
}

}  // namespace kelp_config
