#include "engine/doc_reader.h"

#include <libfyaml.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "engine/json.h"
#include "engine/quote.h"
#include "engine/unicode.h"

namespace kelp_engine::doc {

namespace bj = boost::json;
using u128 = unsigned __int128;

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kAliasFactor = 100;

// ---- nodes ----

struct Node {
  enum class Type : std::uint8_t { scalar, sequence, map, alias, error };
  Type type = Type::scalar;
  Kind kind = Kind::null;
  bool plain = false;      // a YAML plain scalar
  bool json = false;
  bool truncated = false;  // the text ended in an error before this container closed
  bool too_deep = false;   // a container nested beyond the limit; its content was not kept
  bool custom_tag = false; // a tag outside the core schema
  std::optional<Mark> mark;
  std::string text;
  std::string tag;
  // Typed scalars.
  bool b = false;
  bool neg = false;
  u128 mag = 0;
  double f = 0;
  std::vector<const Node*> kids;  // sequence items; map keys and values, alternating
  const Node* target = nullptr;   // alias
};

struct Document {
  std::deque<Node> nodes;
  const Node* root = nullptr;
  std::optional<Refusal> error;  // where the text stopped being readable
  bool more_documents = false;
  std::size_t events = 0;
  Node* make() { return &nodes.emplace_back(); }
};

struct Context {
  const Document* doc = nullptr;
  std::size_t jumps = 0;
  std::size_t jump_limit = 0;
  bool json = false;
};

struct PathStep {
  const PathStep* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

struct Access {
  static Value make(const Node* n, const PathStep* p, Context* c, std::size_t depth) {
    Value v;
    v.node_ = n;
    v.path_ = p;
    v.ctx_ = c;
    v.depth_ = depth;
    return v;
  }
  // The node a value stands for, aliases followed (without counting).
  static const Node* target(const Value& v) {
    const Node* n = v.node_;
    while (n && n->type == Node::Type::alias) n = n->target;
    return n;
  }
  // Follows aliases counting each jump against the document's bound (100 times its parse events),
  // and turns a place where the text stopped being readable into its error.
  // Every value opened counts too, not only the jumps: one alias to a long list, repeated, would
  // otherwise make a reading whose work grows with the square of the text.
  static Result<const Node*> open(const Value& v) {
    const Node* n = v.node_;
    if (++v.ctx_->jumps > v.ctx_->jump_limit) return kelp::make_unexpected(Refusal("repetition limit exceeded"));
    while (n->type == Node::Type::alias) {
      if (++v.ctx_->jumps > v.ctx_->jump_limit) return kelp::make_unexpected(Refusal("repetition limit exceeded"));
      n = n->target;
    }
    if (n->type == Node::Type::error) return kelp::make_unexpected(*v.ctx_->doc->error);
    return n;
  }
  static const PathStep* path(const Value& v) { return v.path_; }
  static Context* ctx(const Value& v) { return v.ctx_; }
  static std::size_t depth(const Value& v) { return v.depth_; }
  static std::optional<Mark> mark(const Value& v) { return target(v)->mark; }
  static const Node* node(const Value& v) { return v.node_; }
};

// ---- scalar typing ----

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
    n.kind = Kind::integer;
    if (n.neg && n.mag == 0) n.neg = false;
  } else if (!digits_but_not_number(t) && parse_float(t, n.f)) {
    n.kind = Kind::floating;
  } else {
    n.kind = Kind::string;
  }
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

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

}  // namespace

// ---- Refusal ----

std::string Refusal::text() const {
  if (verbatim) return message_;
  std::string out;
  if (!location_.empty()) {
    out += location_;
    out += ": ";
  }
  out += message_;
  if (mark_ && !(mark_->line == 0 && mark_->column == 0)) {
    out += " at line " + std::to_string(mark_->line + 1) + " column " + std::to_string(mark_->column + 1);
  }
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

// ---- Value ----

Status Value::open() const {
  auto n = Access::open(*this);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  return {};
}

Kind Value::kind() const { return Access::target(*this)->kind; }
bool Value::json() const { return ctx_->json; }
bool Value::is_scalar() const { return Access::target(*this)->type == Node::Type::scalar; }
bool Value::empty_plain() const {
  const Node* n = Access::target(*this);
  return n->type == Node::Type::scalar && n->plain && n->tag.empty() && n->text.empty() && !n->json;
}
bool Value::null_form() const {
  const Node* n = Access::target(*this);
  if (n->json) return n->kind == Kind::null;
  return n->type == Node::Type::scalar && n->plain && n->tag.empty() && n->kind == Kind::null;
}
std::string_view Value::text() const { return Access::target(*this)->text; }
std::string_view Value::tag() const { return Access::target(*this)->tag; }
bool Value::boolean() const { return Access::target(*this)->b; }
double Value::number() const {
  const Node* n = Access::target(*this);
  if (n->kind == Kind::floating) return n->f;
  const double m = static_cast<double>(n->mag);
  return n->neg ? -m : m;
}
std::optional<std::uint64_t> Value::unsigned_value() const {
  const Node* n = Access::target(*this);
  if (n->kind != Kind::integer || n->neg || n->mag > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(n->mag);
}
std::optional<std::int64_t> Value::signed_value() const {
  const Node* n = Access::target(*this);
  if (n->kind != Kind::integer) return std::nullopt;
  if (n->neg) {
    if (n->mag > (static_cast<u128>(1) << 63)) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<__int128>(n->mag));
  }
  if (n->mag > static_cast<u128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(n->mag);
}

std::string Value::found() const {
  const Node* n = Access::target(*this);
  if (n->type == Node::Type::error) return "end of input";
  if (n->custom_tag) return "enum";
  switch (n->kind) {
    case Kind::null:
      return "unit value";
    case Kind::boolean:
      return n->b ? "boolean `true`" : "boolean `false`";
    case Kind::integer: {
      std::string s = "integer `" + std::string(n->neg ? "-" : "") + u128_text(n->mag) + "`";
      const bool wide = n->neg ? n->mag > (static_cast<u128>(1) << 63)
                               : n->mag > static_cast<u128>(std::numeric_limits<std::uint64_t>::max());
      if (wide) s += n->neg ? " as i128" : " as u128";
      return s;
    }
    case Kind::floating:
      return "floating point `" + float_text(n->f) + "`";
    case Kind::string:
      return "string " + quoted(n->text);
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
    case Kind::tagged:
      return "enum";
  }
  return {};
}

std::string Value::location() const {
  std::vector<const PathStep*> steps;
  for (const PathStep* p = path_; p; p = p->parent) steps.push_back(p);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const PathStep* p = *it;
    if (p->is_index) {
      out += "[" + std::to_string(p->index) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += p->key;
    }
  }
  return out;
}

Refusal Value::refuse(std::string message) const {
  if (ctx_->json) return Refusal(std::move(message));
  return Refusal(std::move(message), location(), Access::mark(*this));
}
Refusal Value::invalid_type(std::string_view expected) const {
  return refuse("invalid type: " + found() + ", expected " + std::string(expected));
}
Refusal Value::invalid_value(std::string_view expected) const {
  return refuse("invalid value: " + found() + ", expected " + std::string(expected));
}

namespace {
Status recursion_check(const Value& v, const Node* n) {
  if (Access::depth(v) + 1 > kMaxDepth || n->too_deep) {
    if (v.json()) return kelp::make_unexpected(Refusal("recursion limit exceeded"));
    return kelp::make_unexpected(Refusal("recursion limit exceeded", "", n->mark));
  }
  return {};
}
}  // namespace

Status Value::items(std::string_view expected, bool empty_is_empty,
                    const std::function<Status(const Value& item)>& fn) const {
  auto n = Access::open(*this);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  if (empty_is_empty && empty_plain()) return {};
  if ((*n)->type != Node::Type::sequence) return kelp::make_unexpected(invalid_type(expected));
  if (auto s = recursion_check(*this, *n); !s) return s;
  const auto& kids = (*n)->kids;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    PathStep step{path_, {}, i, true};
    if (auto s = fn(Access::make(kids[i], &step, ctx_, depth_ + 1)); !s) return s;
  }
  if ((*n)->truncated) return kelp::make_unexpected(*ctx_->doc->error);
  return {};
}

Status Value::entries(std::string_view expected,
                      const std::function<Status(const Value& key, const Value& value)>& fn) const {
  auto n = Access::open(*this);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  if (empty_plain()) return {};
  if ((*n)->type != Node::Type::map) return kelp::make_unexpected(invalid_type(expected));
  if (auto s = recursion_check(*this, *n); !s) return s;
  const auto& kids = (*n)->kids;
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    const Value key = Access::make(kids[i], path_, ctx_, depth_ + 1);
    const Node* kt = Access::target(key);
    PathStep step{path_, kt->type == Node::Type::scalar ? std::string_view(kt->text) : std::string_view("?"), 0, false};
    if (auto s = fn(key, Access::make(kids[i + 1], &step, ctx_, depth_ + 1)); !s) return s;
  }
  if ((*n)->truncated) return kelp::make_unexpected(*ctx_->doc->error);
  return {};
}

// ---- records ----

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
    for (std::size_t f = n; f < fields.size(); ++f) {
      if (fields[f].required) {
        return kelp::make_unexpected(v.refuse("invalid length " + std::to_string(n) + ", expected " +
                                              std::string(expecting) + " with " + std::to_string(fields.size()) +
                                              " elements"));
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
      std::string msg = "unknown field `" + std::string(name) + "`";
      msg += names.empty() ? ", there are no fields" : ", expected " + one_of(names);
      if (v.json()) return kelp::make_unexpected(Refusal(std::move(msg)));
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

// ---- scalar readers ----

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
    return kelp::make_unexpected(v.refuse("unknown variant `" + std::string(name) + "`, expected " + one_of(spellings)));
  };
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < spellings.size(); ++i)
      if (spellings[i] == name) return i;
    return std::nullopt;
  };
  if (v.json()) {
    if (node->kind != Kind::string) return kelp::make_unexpected(v.invalid_type("string or map"));
    if (auto i = find(node->text)) return *i;
    return unknown(node->text);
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

// ---- YAML composition ----

namespace {

std::optional<Mark> to_mark(const fy_mark* m) {
  if (!m || m->line < 0 || m->column < 0) return std::nullopt;
  return Mark{static_cast<std::size_t>(m->line), static_cast<std::size_t>(m->column), m->input_pos};
}

std::string token_text(fy_token* t) {
  if (!t) return {};
  std::size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s ? std::string(s, len) : std::string();
}

struct FyParser {
  fy_diag* diag = nullptr;
  fy_parser* parser = nullptr;
  FyParser(std::string_view text) {
    fy_diag_cfg dc;
    fy_diag_cfg_default(&dc);
    dc.fp = nullptr;
    dc.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    dc.colorize = false;
    diag = fy_diag_create(&dc);
    if (diag) fy_diag_set_collect_errors(diag, true);
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_JSON_NONE | FYPCF_DISABLE_MMAP_OPT);
    cfg.diag = diag;
    parser = fy_parser_create(&cfg);
    if (parser && fy_parser_set_string(parser, text.data(), text.size()) != 0) {
      fy_parser_destroy(parser);
      parser = nullptr;
    }
  }
  ~FyParser() {
    // libfyaml 0.7.12 can crash destroying a parser that stopped on a misplaced tab (after an
    // explicit key: "? a:\t: b"); such a parser is left to leak instead.
    if (parser && !(fy_parser_get_stream_error(parser) && tab_error())) fy_parser_destroy(parser);
    if (diag) fy_diag_destroy(diag);
  }
  bool tab_error() const {
    void* it = nullptr;
    while (fy_diag_error* e = diag ? fy_diag_errors_iterate(diag, &it) : nullptr)
      if (e->msg && std::string_view(e->msg).find("tab") != std::string_view::npos) return true;
    return false;
  }
  FyParser(const FyParser&) = delete;
  FyParser& operator=(const FyParser&) = delete;

  // The parser's first collected error: its problem and where it stands.
  Refusal syntax_error() const {
    std::string text = "invalid YAML";
    if (diag) {
      void* it = nullptr;
      if (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
        text = e->msg ? e->msg : "invalid YAML";
        if (e->line > 0 && e->column > 0 && !(e->line == 1 && e->column == 1))
          text += " at line " + std::to_string(e->line) + " column " + std::to_string(e->column);
      }
    }
    Refusal r(std::move(text));
    r.verbatim = true;
    return r;
  }
};

struct EventGuard {
  fy_parser* p;
  fy_event* e;
  ~EventGuard() {
    if (e) fy_parser_event_free(p, e);
  }
};

class Composer {
 public:
  explicit Composer(Document& doc) : doc_(doc) {}

  void compose(std::string_view text) {
    text_ = text;
    if (!unicode::valid_utf8(text)) {
      fail(Refusal("the text is not valid UTF-8"));
      return;
    }
    // YAML allows no NUL character, and the parser hands back bytes it never wrote for one
    // inside a block scalar.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      std::size_t line = 1, column = 1;
      for (std::size_t i = 0; i < nul; ++i) {
        if (text[i] == '\n') {
          ++line;
          column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
          ++column;
        }
      }
      fail(Refusal("the text holds a NUL character at line " + std::to_string(line) + " column " +
                   std::to_string(column)));
      return;
    }
    FyParser fy(text);
    if (!fy.parser) {
      fail(Refusal("cannot start the YAML parser"));
      return;
    }
    bool in_document = false, document_done = false;
    for (;;) {
      EventGuard ev{fy.parser, fy_parser_parse(fy.parser)};
      if (!ev.e) {
        if (document_done) {
          // Anything unreadable after the first document is a further document.
          if (fy_parser_get_stream_error(fy.parser)) doc_.more_documents = true;
        } else if (fy_parser_get_stream_error(fy.parser) || in_document) {
          fail(fy.syntax_error());
        }
        break;
      }
      const fy_event* e = ev.e;
      if (e->type == FYET_STREAM_START) continue;
      if (e->type == FYET_STREAM_END) break;
      if (e->type == FYET_DOCUMENT_START) {
        if (document_done) {
          doc_.more_documents = true;
          break;
        }
        in_document = true;
        continue;
      }
      if (e->type == FYET_DOCUMENT_END) {
        in_document = false;
        document_done = true;
        continue;
      }
      ++doc_.events;
      if (!node_event(ev.e)) break;
      if (auto m = to_mark(fy_event_end_mark(ev.e))) last_end_ = m;
    }
    if (!doc_.root) {
      // No document content: an empty plain value at the very start.
      Node* n = doc_.make();
      n->type = Node::Type::scalar;
      n->plain = true;
      n->kind = Kind::null;
      n->mark = Mark{};
      doc_.root = n;
      doc_.events = std::max<std::size_t>(doc_.events, 1);
    }
  }

 private:
  void attach(Node* n) {
    if (stack_.empty()) {
      if (!doc_.root) doc_.root = n;
    } else {
      stack_.back()->kids.push_back(n);
    }
  }

  void anchor(fy_token* a, Node* n) {
    if (a) anchors_[token_text(a)] = n;
  }

  // The text stops being readable here: open containers end in the error, a key without its
  // value gets the error as its value.
  void fail(Refusal r) {
    doc_.error = std::move(r);
    Node* err = doc_.make();
    err->type = Node::Type::error;
    if (stack_.empty()) {
      if (!doc_.root) doc_.root = err;
    } else if (stack_.back()->type == Node::Type::map && stack_.back()->kids.size() % 2 == 1) {
      stack_.back()->kids.push_back(err);
    }
    for (Node* open : stack_) open->truncated = true;
    if (skip_owner_) skip_owner_->truncated = true;
  }

  bool node_event(fy_event* e) {
    if (skip_ > 0) {
      // Inside a container nested too deep: only its extent and its anchors are kept.
      switch (e->type) {
        case FYET_SEQUENCE_START: anchor(e->sequence_start.anchor, skip_owner_); ++skip_; break;
        case FYET_MAPPING_START: anchor(e->mapping_start.anchor, skip_owner_); ++skip_; break;
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END: --skip_; break;
        case FYET_SCALAR: anchor(e->scalar.anchor, skip_owner_); break;
        default: break;
      }
      if (skip_ == 0) skip_owner_ = nullptr;
      return true;
    }
    switch (e->type) {
      case FYET_SCALAR: {
        Node* n = doc_.make();
        n->type = Node::Type::scalar;
        n->plain = fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
        n->text = token_text(e->scalar.value);
        n->tag = token_text(e->scalar.tag);
        const auto style = fy_token_scalar_style(e->scalar.value);
        const char quote = style == FYSS_DOUBLE_QUOTED ? '"' : style == FYSS_SINGLE_QUOTED ? '\'' : 0;
        n->mark = start_of(e, e->scalar.anchor, e->scalar.tag, e->scalar.value, quote);
        type_scalar(*n);
        anchor(e->scalar.anchor, n);
        attach(n);
        return true;
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        const bool seq = e->type == FYET_SEQUENCE_START;
        Node* n = doc_.make();
        n->type = seq ? Node::Type::sequence : Node::Type::map;
        n->kind = seq ? Kind::sequence : Kind::map;
        n->tag = token_text(seq ? e->sequence_start.tag : e->mapping_start.tag);
        n->custom_tag = !n->tag.empty() && n->tag != "!" && !n->tag.starts_with(kCoreTag);
        n->mark = start_of(e, seq ? e->sequence_start.anchor : e->mapping_start.anchor,
                           seq ? e->sequence_start.tag : e->mapping_start.tag, nullptr, 0);
        anchor(seq ? e->sequence_start.anchor : e->mapping_start.anchor, n);
        attach(n);
        if (stack_.size() >= kMaxDepth) {
          n->too_deep = true;
          skip_ = 1;
          skip_owner_ = n;
        } else {
          stack_.push_back(n);
        }
        return true;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (!stack_.empty()) stack_.pop_back();
        return true;
      case FYET_ALIAS: {
        const auto it = anchors_.find(token_text(e->alias.anchor));
        if (it == anchors_.end()) {
          fail(Refusal("unknown anchor", "", start_of(e, nullptr, nullptr, e->alias.anchor, '*')));
          return false;
        }
        Node* n = doc_.make();
        n->type = Node::Type::alias;
        n->target = it->second;
        n->mark = start_of(e, nullptr, nullptr, e->alias.anchor, '*');
        attach(n);
        return true;
      }
      default:
        return true;
    }
  }

  // Where a node begins: its anchor, its tag or its content, whichever comes first; the parser
  // marks anchors, aliases and quoted text after their sigil, so step back over it.
  std::optional<Mark> start_of(fy_event* e, fy_token* anchor_tok, fy_token* tag_tok, fy_token* content, char sigil) {
    std::optional<Mark> best;
    auto consider = [&](std::optional<Mark> m, std::string_view sigils) {
      if (!m) return;
      if (m->offset > 0 && m->column > 0 && m->offset <= text_.size() &&
          sigils.find(text_[m->offset - 1]) != std::string_view::npos) {
        --m->offset;
        --m->column;
      }
      if (!best || m->offset < best->offset) best = m;
    };
    if (anchor_tok) consider(to_mark(fy_token_start_mark(anchor_tok)), "&");
    if (tag_tok) consider(to_mark(fy_token_start_mark(tag_tok)), "");
    std::optional<Mark> m = to_mark(fy_event_start_mark(e));
    if (!m && content) m = to_mark(fy_token_start_mark(content));
    const char sig[2] = {sigil, 0};
    consider(m, sigil ? std::string_view(sig, 1) : std::string_view());
    if (!best && last_end_) {
      // An empty value: where it would stand, just after the colon that introduces it.
      Mark at = *last_end_;
      if (at.offset < text_.size() && text_[at.offset] == ':') {
        ++at.offset;
        ++at.column;
      }
      best = at;
    }
    return best;
  }

  std::string_view text_;
  Document& doc_;
  std::vector<Node*> stack_;
  std::unordered_map<std::string, Node*> anchors_;
  std::size_t skip_ = 0;
  Node* skip_owner_ = nullptr;
  std::optional<Mark> last_end_;
};

// ---- JSON values as nodes ----

const Node* from_json(Document& doc, const bj::value& v, std::size_t depth) {
  Node* n = doc.make();
  n->json = true;
  n->type = Node::Type::scalar;
  switch (v.kind()) {
    case bj::kind::null:
      n->kind = Kind::null;
      n->text = "null";
      break;
    case bj::kind::bool_:
      n->kind = Kind::boolean;
      n->b = v.get_bool();
      n->text = n->b ? "true" : "false";
      break;
    case bj::kind::int64: {
      const std::int64_t i = v.get_int64();
      n->kind = Kind::integer;
      n->neg = i < 0;
      n->mag = i < 0 ? static_cast<u128>(-(static_cast<__int128>(i))) : static_cast<u128>(i);
      n->text = std::to_string(i);
      break;
    }
    case bj::kind::uint64:
      n->kind = Kind::integer;
      n->mag = v.get_uint64();
      n->text = std::to_string(v.get_uint64());
      break;
    case bj::kind::double_:
      n->kind = Kind::floating;
      n->f = v.get_double();
      n->text = json::write(v);
      break;
    case bj::kind::string:
      n->kind = Kind::string;
      n->text = std::string(v.get_string());
      break;
    case bj::kind::array:
      n->type = Node::Type::sequence;
      n->kind = Kind::sequence;
      if (depth >= kMaxDepth) {
        n->too_deep = true;
        break;
      }
      for (const bj::value& x : v.get_array()) n->kids.push_back(from_json(doc, x, depth + 1));
      break;
    case bj::kind::object:
      n->type = Node::Type::map;
      n->kind = Kind::map;
      if (depth >= kMaxDepth) {
        n->too_deep = true;
        break;
      }
      for (const auto& m : v.get_object()) {
        Node* k = doc.make();
        k->json = true;
        k->type = Node::Type::scalar;
        k->kind = Kind::string;
        k->text = std::string(m.key());
        n->kids.push_back(k);
        n->kids.push_back(from_json(doc, m.value(), depth + 1));
      }
      break;
  }
  return n;
}

}  // namespace

Status read_yaml_root(std::string_view text, const std::function<Status(const Value& root)>& read) {
  Document doc;
  Composer(doc).compose(text);
  Context ctx;
  ctx.doc = &doc;
  ctx.jump_limit = kAliasFactor * std::max<std::size_t>(doc.events, 1);
  Status s = read(Access::make(doc.root, nullptr, &ctx, 0));
  if (!s) return s;
  if (doc.more_documents)
    return kelp::make_unexpected(
        Refusal("deserializing from YAML containing more than one document is not supported"));
  return {};
}

Status read_json_root(const bj::value& value, const std::function<Status(const Value& root)>& read) {
  Document doc;
  doc.root = from_json(doc, value, 0);
  Context ctx;
  ctx.doc = &doc;
  ctx.json = true;
  ctx.jump_limit = std::numeric_limits<std::size_t>::max();
  return read(Access::make(doc.root, nullptr, &ctx, 0));
}

// ---- JSON text with repeated keys refused ----

namespace {

struct KeyCheck {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<std::unordered_set<std::string>> objects;
  std::string key;
  std::optional<std::string> repeated;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code& ec) {
    key.append(s.data(), s.size());
    const bool fresh = objects.back().insert(key).second;
    if (!fresh) {
      repeated = std::move(key);
      key.clear();
      ec = bj::error::syntax;
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, bj::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

kelp::expected<bj::value, std::string> parse_json_text(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = json::kMaxDepth;
  bj::basic_parser<KeyCheck> p(opts);
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (p.handler().repeated) {
    std::size_t line = 1, column = 1;
    const std::size_t upto = std::min(used, text.size());
    for (std::size_t i = 0; i < upto; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return kelp::make_unexpected("duplicate field `" + *p.handler().repeated + "` at line " + std::to_string(line) +
                                 " column " + std::to_string(column));
  }
  return json::parse(text);
}

}  // namespace kelp_engine::doc
