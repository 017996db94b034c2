#include "text/conf_value.h"

#include <limits>

#include "text/conf_node.h"
#include "text/conf_typing.h"
#include "text/quote.h"

namespace kelp_text::conf {

std::string Refusal::text() const {
  if (verbatim || message_only_) return message_;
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
      return ctx_->wording == Wording::json ? "null" : "unit value";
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
      // A JSON float's text is the JSON writer's.
      return "floating point " + ticked(ctx_->wording == Wording::json ? n->text : float_text(n->f));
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
      out += escaped(p->key);
    }
  }
  return out;
}

Refusal Value::refuse(std::string message) const {
  if (ctx_->json) return Refusal::in_json(std::move(message), location());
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

}  // namespace kelp_text::conf
