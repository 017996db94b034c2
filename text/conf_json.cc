#include "text/conf_json.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <unordered_set>

#include "text/conf_node.h"
#include "text/json.h"
#include "text/quote.h"

namespace kelp_text::conf {

namespace bj = boost::json;

namespace {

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

Status read_json_root(const bj::value& value, const std::function<Status(const Value& root)>& read,
                      Wording wording) {
  Document doc;
  doc.root = from_json(doc, value, 0);
  Context ctx;
  ctx.doc = &doc;
  ctx.json = true;
  ctx.wording = wording;
  ctx.jump_limit = std::numeric_limits<std::size_t>::max();
  return read(Access::make(doc.root, nullptr, &ctx, 0));
}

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
    return kelp::make_unexpected("duplicate field " + ticked(*p.handler().repeated) + " at line " + std::to_string(line) +
                                 " column " + std::to_string(column));
  }
  return json::parse(text);
}

}  // namespace kelp_text::conf
