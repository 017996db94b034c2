#include "text/json.h"

#include <boost/json.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/escape.h"
#include "text/unicode.h"

namespace kelp_text::json {

namespace bj = boost::json;

kelp::expected<bj::value, std::string> parse(std::string_view text) { return parse(text, bj::storage_ptr()); }

kelp::expected<bj::value, std::string> parse(std::string_view text, const bj::storage_ptr& storage) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, storage, opts);
  if (ec) return kelp::make_unexpected(ec.message());
  return v;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of `w` is below 0x20, a quote or a backslash: bytes that
// JSON writes escaped. Bytes from 0x80 up (UTF-8) never count.
bool needs_escape(std::uint64_t w) {
  const auto zero_in = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return (((w - 0x20 * kOnes) & ~w & kHighs) | zero_in(w ^ ('"' * kOnes)) | zero_in(w ^ ('\\' * kOnes))) != 0;
}

}  // namespace

void json_escape(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t n = s.size();
  // Room for the text and a few escapes at once: a long text appended run by run between its
  // quotes would otherwise grow the string, and copy it, many times over.
  out.reserve(out.size() + n + n / 8);
  std::size_t run = 0;
  for (std::size_t i = 0; i < n;) {
    // Long strings are mostly plain text, passed over eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = ++i;
    if (append_short_escape(c, out)) continue;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, n - run);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

}  // namespace

long hex4(const char* p) {
  long v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_digit(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

namespace {

// What each two-byte escape stands for, by the byte after the backslash; 0 for the others. Text
// holds one every few dozen bytes (quotes and line ends), read with one look-up.
constexpr std::array<char, 256> kShortEscape = [] {
  std::array<char, 256> t{};
  for (const auto& [e, c] : {std::pair{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                             {'r', '\r'}, {'t', '\t'}}) {
    t[static_cast<unsigned char>(e)] = c;
  }
  return t;
}();

// The inside of a string literal unescaped to `d`, which has room for all of it (no escape makes
// what it stands for longer), `d` left at the end of what was written; false where an escape
// cannot be read, what came before it written.
template <class Note>
bool unescape_to(std::string_view in, char*& d, Note note) {
  const std::size_t n = in.size();
  const char* s = in.data();
  std::size_t i = 0;
  for (;;) {
    // Plain bytes copied a block at a time up to the next backslash: the destination is never
    // ahead of the source, so a whole block always fits. A string of code or logs holds an escape
    // every few dozen bytes.
#if defined(__SSE2__)
    const __m128i slash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      if (const unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash))); hit != 0) {
        const auto k = static_cast<std::size_t>(std::countr_zero(hit));
        i += k;
        d += k;
        // A short escape is read here and the blocks go on from after it; the rest below.
        if (i + 1 < n) {
          if (const char c = kShortEscape[static_cast<unsigned char>(s[i + 1])]; c != 0) {
            *d++ = c;
            i += 2;
            note(i, d);
            continue;
          }
        }
        goto escape;
      }
      i += 16;
      d += 16;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      std::memcpy(d, &w, 8);
      const std::uint64_t x = w ^ ('\\' * kOnes);
      if (const std::uint64_t hit = (x - kOnes) & ~x & kHighs; hit != 0) {
        const auto k = static_cast<std::size_t>(std::countr_zero(hit)) / 8;
        i += k;
        d += k;
        goto escape;
      }
      i += 8;
      d += 8;
    }
    while (i < n && s[i] != '\\') *d++ = s[i++];
  escape:
    if (i >= n) return true;
    if (i + 1 >= n) return false;
    const char e = s[i + 1];
    i += 2;
    if (const char c = kShortEscape[static_cast<unsigned char>(e)]; c != 0) {
      *d++ = c;
      note(i, d);
      continue;
    }
    switch (e) {
      case 'u': {
        if (i + 4 > n) return false;
        long c = hex4(s + i);
        if (c < 0) return false;
        i += 4;
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
          if (i + 6 > n || s[i] != '\\' || s[i + 1] != 'u') return false;
          const long low = hex4(s + i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        // Never a surrogate here, so always a character: one to four bytes, fewer than its escape.
        const auto u = static_cast<std::uint32_t>(c);
        if (u < 0x80) {
          *d++ = static_cast<char>(u);
        } else if (u < 0x800) {
          *d++ = static_cast<char>(0xC0 | (u >> 6));
          *d++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
          *d++ = static_cast<char>(0xE0 | (u >> 12));
          *d++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          *d++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
          *d++ = static_cast<char>(0xF0 | (u >> 18));
          *d++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
          *d++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          *d++ = static_cast<char>(0x80 | (u & 0x3F));
        }
        note(i, d);
        break;
      }
      default: return false;
    }
  }
}

}  // namespace

bool unescape_inside(std::string_view in, std::string& out) {
  // Written in place into room for the whole inside, then cut to what was written.
  const std::size_t base = out.size();
  out.resize(base + in.size());
  char* const start = out.data() + base;
  char* end = start;
  const bool ok = unescape_to(in, end, [](std::size_t, const char*) {});
  out.resize(base + static_cast<std::size_t>(end - start));
  return ok;
}

std::optional<std::string_view> unescape_into(std::string_view inside, std::string& buffer) {
  // The buffer only grows: making room again for each string would fill it with zeros each time.
  if (buffer.size() < inside.size()) buffer.resize(inside.size());
  char* end = buffer.data();
  if (!unescape_to(inside, end, [](std::size_t, const char*) {})) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

std::optional<std::string_view> unescape_into(std::string_view inside, std::string& buffer, EscapeMap& map) {
  if (buffer.size() < inside.size()) buffer.resize(inside.size());
  map.escapes.clear();
  map.whole = true;
  char* const start = buffer.data();
  char* end = start;
  // After each escape: the byte it stands for (its last, for a character of several), and the
  // bytes read against the bytes written.
  auto note = [&](std::size_t read, const char* wrote) __attribute__((always_inline)) {
    const auto written = static_cast<std::size_t>(wrote - start);
    if (map.escapes.size() < EscapeMap::kMaxEscapes) {
      map.escapes.push_back(
          EscapeMap::Escape{static_cast<std::uint32_t>(written - 1), static_cast<std::uint32_t>(read - written)});
    } else {
      map.whole = false;
    }
  };
  if (!unescape_to(inside, end, note)) return std::nullopt;
  if (!map.whole) map.escapes.clear();
  return std::string_view(start, static_cast<std::size_t>(end - start));
}

std::size_t EscapeMap::inside_at(std::size_t at) const {
  const auto before =
      std::partition_point(escapes.begin(), escapes.end(), [&](const Escape& e) { return e.at < at; });
  return at + (before == escapes.begin() ? 0 : std::prev(before)->added);
}

bool escapes_to_itself(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (needs_escape(w)) return false;
  }
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; });
}

namespace {

// The first backslash of `p` in [at, limit), or `limit`. Inline, sixteen bytes a step: the strings
// of a chat body hold an escape every few dozen bytes, and a library search cost more to call
// than to run.
std::size_t next_backslash(const char* p, std::size_t at, std::size_t limit) {
#if defined(__SSE2__)
  const __m128i slash = _mm_set1_epi8('\\');
  for (; at + 16 <= limit; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    if (const auto hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash))); hit != 0)
      return at + static_cast<std::size_t>(std::countr_zero(hit));
  }
#endif
  for (; at < limit; ++at) {
    if (p[at] == '\\') return at;
  }
  return limit;
}

}  // namespace

std::size_t escaped_length(std::string_view inside, std::size_t at, std::size_t count) {
  const std::size_t from = at, n = inside.size();
  while (count > 0) {
    const std::size_t limit = std::min(n, at + count);
    const std::size_t slash = next_backslash(inside.data(), at, limit);
    if (slash == limit) return std::min(n, at + count) - from;
    count -= slash - at + 1;
    at = slash + (slash + 1 < n && inside[slash + 1] == 'u' ? 6 : 2);
  }
  return at - from;
}

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  json_escape(s, out);
  out.push_back('"');
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = t.find('e');
  if (e == std::string_view::npos) {
    out += t;
    if (t.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e+20" -> "1e20", "1e-07" -> "1e-7"
  out += t.substr(0, e);
  out.push_back('e');
  std::string_view exp = t.substr(e + 1);
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  bool neg = false;
  if (!exp.empty() && exp[0] == '-') {
    neg = true;
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  if (neg) out.push_back('-');
  out += exp;
}

namespace {

void write_impl(const bj::value& v, std::string& out, int indent) {
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: {
      char buf[24];
      auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, e);
      break;
    }
    case bj::kind::uint64: {
      char buf[24];
      auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, e);
      break;
    }
    case bj::kind::double_: write_double(v.get_double(), out); break;
    case bj::kind::string: write_string(std::string_view(v.get_string()), out); break;
    case bj::kind::array: {
      const bj::array& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const bj::value& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(indent + 1);
        write_impl(e, out, pretty ? indent + 1 : -1);
      }
      if (pretty && !a.empty()) newline(indent);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(indent + 1);
        write_string(std::string_view(kv.key()), out);
        out += pretty ? ": " : ":";
        write_impl(kv.value(), out, pretty ? indent + 1 : -1);
      }
      if (pretty && !o.empty()) newline(indent);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void write(const bj::value& v, std::string& out) { write_impl(v, out, -1); }

std::string write(const bj::value& v) {
  std::string out;
  write_impl(v, out, -1);
  return out;
}

std::string write_pretty(const bj::value& v) {
  std::string out;
  write_impl(v, out, 0);
  return out;
}

void write_pretty(const bj::value& v, std::string& out) { write_impl(v, out, 0); }

}  // namespace kelp_text::json
