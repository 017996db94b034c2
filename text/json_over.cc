// write_over: a changed document written over the text it was read from. The text is read once
// into a flat list of its values (byte ranges, member-name ranges, subtree sizes); the document
// is then written against that list, copying source bytes wherever a value still reads the same.
#include <bit>
#include <boost/json.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "text/json.h"
#include "text/unicode.h"

namespace kelp_text::json {

namespace bj = boost::json;

namespace {

enum class Tok : std::uint8_t { string, number, literal, array, object };

struct Node {
  std::size_t start = 0, end = 0;          // the value's bytes
  std::size_t key_start = 0, key_end = 0;  // its member name with the quotes, inside an object
  std::size_t next = 0;                    // the index just after this node's subtree
  std::size_t count = 0;                   // elements or members
  Tok tok = Tok::literal;
  bool escaped = false;                    // a string with a backslash in it
  bool key_escaped = false;                // likewise its member name
};

// Deeper than parse() allows, so that a document read by parse() and changed a little still fits.
constexpr unsigned kMaxSourceDepth = 2 * kMaxDepth;

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The source's values in document order. Reading is lenient where it can be (the text was
// checked by the parser already); anything it cannot follow makes read() fail.
class Source {
 public:
  explicit Source(std::string_view text) : t_(text) {}

  bool read() {
    // Room for a small document's values at once (about one per eight bytes); a large one grows.
    nodes_.reserve(std::min<std::size_t>(t_.size() / 8 + 8, 256));
    std::size_t at = skip(0);
    if (!value(at, 0, 0, 0, false)) return false;
    return skip(at) == t_.size();
  }
  const Node& operator[](std::size_t i) const { return nodes_[i]; }
  std::string_view text() const { return t_; }
  std::string_view bytes(std::size_t from, std::size_t to) const { return t_.substr(from, to - from); }

 private:
  std::size_t skip(std::size_t at) const {
    while (at < t_.size() && white(t_[at])) ++at;
    return at;
  }

  // `at` is on the opening quote; leaves it after the closing one. Runs without a backslash are
  // passed over with memchr.
  bool string(std::size_t& at, bool& escaped) const {
    const char* p = t_.data() + at + 1;
    const char* const end = t_.data() + t_.size();
    escaped = false;
    while (p < end) {
      const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (quote == nullptr) return false;
      const auto* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
      if (slash == nullptr) {
        at = static_cast<std::size_t>(quote - t_.data()) + 1;
        return true;
      }
      escaped = true;
      p = slash + 2;
    }
    return false;
  }

  bool value(std::size_t& at, unsigned depth, std::size_t key_start, std::size_t key_end, bool key_escaped) {
    if (at >= t_.size()) return false;
    const std::size_t me = nodes_.size();
    nodes_.push_back(Node{at, 0, key_start, key_end, 0, 0, Tok::literal, false, key_escaped});
    const char c = t_[at];
    if (c == '"') {
      bool escaped = false;
      if (!string(at, escaped)) return false;
      nodes_[me].tok = Tok::string;
      nodes_[me].escaped = escaped;
    } else if (c == '{' || c == '[') {
      if (depth >= kMaxSourceDepth) return false;
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      nodes_[me].tok = object ? Tok::object : Tok::array;
      at = skip(at + 1);
      std::size_t count = 0;
      if (at < t_.size() && t_[at] == close) {
        ++at;
      } else {
        for (;;) {
          std::size_t ks = 0, ke = 0;
          bool escaped = false;
          if (object) {
            if (at >= t_.size() || t_[at] != '"') return false;
            ks = at;
            if (!string(at, escaped)) return false;
            ke = at;
            at = skip(at);
            if (at >= t_.size() || t_[at] != ':') return false;
            at = skip(at + 1);
          }
          if (!value(at, depth + 1, ks, ke, escaped)) return false;
          ++count;
          at = skip(at);
          if (at >= t_.size()) return false;
          if (t_[at] == ',') {
            at = skip(at + 1);
            continue;
          }
          if (t_[at] != close) return false;
          ++at;
          break;
        }
      }
      nodes_[me].count = count;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      while (at < t_.size() && number_char(t_[at])) ++at;
      nodes_[me].tok = Tok::number;
    } else {
      std::size_t n = 0;
      for (std::string_view lit : {"true", "false", "null"}) {
        if (t_.substr(at, lit.size()) == lit) n = lit.size();
      }
      if (n == 0) return false;
      at += n;
    }
    nodes_[me].end = at;
    nodes_[me].next = nodes_.size();
    return true;
  }

  std::string_view t_;
  std::vector<Node> nodes_;
};

// The text of a string literal (with its quotes), unescaped; false where an escape cannot be read
// or names half of a surrogate pair alone (such a literal is then never taken for a string).
bool unescape(std::string_view literal, std::string& out) {
  out.clear();
  return unescape_inside(literal.substr(1, literal.size() - 2), out);
}

class Over {
 public:
  Over(const Source& src, std::string& out) : src_(src), out_(out) {}

  void value(std::size_t i, const bj::value& v) {
    const Node& n = src_[i];
    switch (v.kind()) {
      case bj::kind::string:
        if (n.tok == Tok::string && same_string(n.start, n.end, n.escaped, v.get_string())) return copy(n);
        break;
      case bj::kind::int64:
      case bj::kind::uint64:
      case bj::kind::double_:
        if (n.tok == Tok::number && same_number(src_.bytes(n.start, n.end), v)) return copy(n);
        break;
      case bj::kind::bool_:
      case bj::kind::null:
        if (n.tok == Tok::literal && same_literal(src_.bytes(n.start, n.end), v)) return copy(n);
        break;
      case bj::kind::array:
        if (n.tok == Tok::array) return array(i, v.get_array());
        break;
      case bj::kind::object:
        if (n.tok == Tok::object) return object(i, v.get_object());
        break;
    }
    write(v, out_);
  }

  // Whether `v` reads exactly as node `i` does.
  bool same(std::size_t i, const bj::value& v) {
    const Node& n = src_[i];
    switch (v.kind()) {
      case bj::kind::string: return n.tok == Tok::string && same_string(n.start, n.end, n.escaped, v.get_string());
      case bj::kind::int64:
      case bj::kind::uint64:
      case bj::kind::double_: return n.tok == Tok::number && same_number(src_.bytes(n.start, n.end), v);
      case bj::kind::bool_:
      case bj::kind::null: return n.tok == Tok::literal && same_literal(src_.bytes(n.start, n.end), v);
      case bj::kind::array: {
        const bj::array& a = v.get_array();
        if (n.tok != Tok::array || n.count != a.size()) return false;
        std::size_t c = i + 1;
        for (const bj::value& e : a) {
          if (!same(c, e)) return false;
          c = src_[c].next;
        }
        return true;
      }
      case bj::kind::object: {
        const bj::object& o = v.get_object();
        if (n.tok != Tok::object || n.count != o.size()) return false;
        std::size_t c = i + 1;
        for (const auto& m : o) {
          const Node& cn = src_[c];
          if (!same_string(cn.key_start, cn.key_end, cn.key_escaped, m.key()) || !same(c, m.value())) return false;
          c = cn.next;
        }
        return true;
      }
    }
    return false;
  }

 private:
  void copy(const Node& n) { out_.append(src_.bytes(n.start, n.end)); }

  bool same_string(std::size_t start, std::size_t end, bool escaped, std::string_view v) {
    if (!escaped) return end - start == v.size() + 2 && src_.bytes(start + 1, end - 1) == v;
    if (!unescape(src_.bytes(start, end), scratch_)) return false;
    return scratch_ == v;
  }

  static bool same_literal(std::string_view t, const bj::value& v) {
    if (v.is_null()) return t == "null";
    return t == (v.get_bool() ? "true" : "false");
  }

  static bool same_number(std::string_view t, const bj::value& v) {
    const char* end = t.data() + t.size();
    if (v.is_int64()) {
      std::int64_t x = 0;
      auto [p, ec] = std::from_chars(t.data(), end, x);
      return ec == std::errc() && p == end && x == v.get_int64();
    }
    if (v.is_uint64()) {
      std::uint64_t x = 0;
      auto [p, ec] = std::from_chars(t.data(), end, x);
      return ec == std::errc() && p == end && x == v.get_uint64();
    }
    // Read as the parser reads it, so that whatever double it made of the text ("0E451" gives
    // NaN) is recognised as that text's.
    unsigned char buffer[256];
    bj::static_resource mr(buffer, sizeof buffer);
    boost::system::error_code ec;
    const bj::value r = bj::parse(bj::string_view(t.data(), t.size()), ec, &mr);
    if (ec || !r.is_double()) return false;
    return std::bit_cast<std::uint64_t>(r.get_double()) == std::bit_cast<std::uint64_t>(v.get_double());
  }

  void key(const Node& n, std::string_view k) {
    if (same_string(n.key_start, n.key_end, n.key_escaped, k)) {
      out_.append(src_.bytes(n.key_start, n.key_end));
    } else {
      write_string(k, out_);
    }
  }

  void array(std::size_t i, const bj::array& a) {
    const Node& n = src_[i];
    if (n.count == a.size()) {
      // Element for element, with the source's separators.
      std::size_t at = n.start, c = i + 1;
      for (const bj::value& e : a) {
        out_.append(src_.bytes(at, src_[c].start));
        value(c, e);
        at = src_[c].end;
        c = src_[c].next;
      }
      out_.append(src_.bytes(at, n.end));
      return;
    }
    // Elements were added or taken away: the source's elements line up with the document's from
    // the front as far as they read the same, likewise from the back, and in order between.
    std::vector<std::size_t> kids;
    kids.reserve(n.count);
    for (std::size_t c = i + 1, k = 0; k < n.count; ++k, c = src_[c].next) kids.push_back(c);
    const std::size_t shorter = std::min(kids.size(), a.size());
    std::size_t front = 0, back = 0;
    while (front < shorter && same(kids[front], a[front])) ++front;
    while (back < shorter - front && same(kids[kids.size() - 1 - back], a[a.size() - 1 - back])) ++back;
    out_.push_back('[');
    for (std::size_t j = 0; j < a.size(); ++j) {
      if (j != 0) out_.push_back(',');
      std::size_t k = kids.size();  // none
      if (j < front) {
        k = j;
      } else if (j >= a.size() - back) {
        k = kids.size() - (a.size() - j);
      } else if (j < kids.size() - back) {
        k = j;
      }
      if (k < kids.size()) {
        value(kids[k], a[j]);
      } else {
        write(a[j], out_);
      }
    }
    out_.push_back(']');
  }

  void object(std::size_t i, const bj::object& o) {
    const Node& n = src_[i];
    if (n.count == o.size()) {
      // Member for member, with the source's separators; a renamed member keeps its place.
      std::size_t at = n.start, c = i + 1;
      for (const auto& m : o) {
        const Node& cn = src_[c];
        out_.append(src_.bytes(at, cn.key_start));
        key(cn, m.key());
        out_.append(src_.bytes(cn.key_end, cn.start));
        value(c, m.value());
        at = cn.end;
        c = cn.next;
      }
      out_.append(src_.bytes(at, n.end));
      return;
    }
    // Members were added or taken away (or the source named one twice): each member is written
    // over the source member of its name, where exactly one has it.
    std::unordered_map<std::string, std::size_t> by_name;
    constexpr std::size_t kTwice = static_cast<std::size_t>(-1);
    for (std::size_t c = i + 1, k = 0; k < n.count; ++k, c = src_[c].next) {
      const Node& cn = src_[c];
      if (!unescape(src_.bytes(cn.key_start, cn.key_end), scratch_)) continue;
      auto [it, fresh] = by_name.emplace(scratch_, c);
      if (!fresh) it->second = kTwice;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& m : o) {
      if (!first) out_.push_back(',');
      first = false;
      const auto it = by_name.find(std::string(m.key()));
      if (it == by_name.end() || it->second == kTwice) {
        write_string(m.key(), out_);
        out_.push_back(':');
        write(m.value(), out_);
        continue;
      }
      const Node& cn = src_[it->second];
      out_.append(src_.bytes(cn.key_start, cn.key_end));
      out_.push_back(':');
      value(it->second, m.value());
    }
    out_.push_back('}');
  }

  const Source& src_;
  std::string& out_;
  std::string scratch_;
};

}  // namespace

void write_over(std::string_view source, const bj::value& v, std::string& out) {
  Source src(source);
  if (!src.read()) {
    write(v, out);
    return;
  }
  // Room for all of it at once: grown by doubling, a large body would briefly be held one and a
  // half times over besides. Placeholders are seldom longer than what they replace.
  out.reserve(out.size() + source.size() + source.size() / 16);
  const Node& root = src[0];
  out.append(source.substr(0, root.start));
  Over(src, out).value(0, v);
  out.append(source.substr(root.end));
}

std::string write_over(std::string_view source, const bj::value& v) {
  std::string out;
  write_over(source, v, out);
  return out;
}

}  // namespace kelp_text::json
