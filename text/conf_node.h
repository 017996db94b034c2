#pragma once
// Inside the strict reader: a document composed into nodes (YAML or JSON alike), the state of one
// reading and the access to a Value's parts. Only the reader's own files include this.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "text/conf_value.h"

namespace kelp_text::conf {

using u128 = unsigned __int128;

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kAliasFactor = 100;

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
  Wording wording = Wording::yaml;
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

}  // namespace kelp_text::conf
