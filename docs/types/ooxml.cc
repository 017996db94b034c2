#include "docs/types/ooxml.h"

#include "docs/types/archive.h"
#include "docs/types/xml_reader.h"
#include "text/unicode.h"

namespace kelp_docs::types::ooxml {
namespace {

constexpr std::string_view kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelationships = "http://purl.oclc.org/ooxml/officeDocument/relationships";

DocError damaged() { return DocError::unreadable("its XML is damaged"); }

void walk(const El& el, std::string_view name, std::vector<const El*>& out) {
  for (const Node& n : el.children)
    if (const El* e = n.el()) {
      if (e->name == name) out.push_back(e);
      else walk(*e, name, out);
    }
}

void collect_text(const El& el, std::string& out) {
  for (const Node& n : el.children) {
    if (const std::string* t = n.text()) out += *t;
    else collect_text(*n.el(), out);
  }
}

std::string_view local_name(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The namespace prefixes in scope, each with whether its innermost binding names the
// relationships namespace (the only namespace the readers tell apart). Lookups are by hash, so a
// tag of many declarations and many prefixed attributes costs no more than its length.
class Scopes {
 public:
  // Builds the element's attribute list, declaring its prefixes first. False for a declaration
  // that binds a prefix to nothing or rebinds "xmlns".
  bool element(std::string_view qname, std::string_view raw, El& el) {
    el.name = std::string(local_name(qname));
    declared_.push_back(0);
    xml::Attributes attrs(raw);
    std::string_view name, value;
    pending_.clear();
    while (attrs.next(name, value)) {
      if (name.starts_with("xmlns:")) {
        const std::string_view prefix = name.substr(6);
        if (value.empty() || prefix == "xmlns") return false;
        bindings_[prefix].push_back(value == kRelationships || value == kStrictRelationships);
        order_.push_back(prefix);
        ++declared_.back();
      }
      pending_.emplace_back(name, std::string(value));
    }
    el.attrs.reserve(pending_.size());
    for (auto& [qn, v] : pending_) {
      const std::size_t colon = qn.find(':');
      std::string key;
      if (colon != std::string_view::npos && colon > 0 && qn.substr(0, colon) != "xmlns" && is_relationships(qn.substr(0, colon)))
        key = "r:" + std::string(qn.substr(colon + 1));
      else
        key = std::string(local_name(qn));
      el.attrs.emplace_back(std::move(key), std::move(v));
    }
    return true;
  }
  void end() {
    for (std::size_t i = 0; i < declared_.back(); ++i) {
      auto it = bindings_.find(order_.back());
      it->second.pop_back();
      if (it->second.empty()) bindings_.erase(it);
      order_.pop_back();
    }
    declared_.pop_back();
  }

 private:
  bool is_relationships(std::string_view prefix) const {
    auto it = bindings_.find(prefix);
    return it != bindings_.end() && it->second.back();
  }

  std::unordered_map<std::string_view, std::vector<bool>> bindings_;  // views into the part's text
  std::vector<std::string_view> order_;  // the prefixes declared by the open elements, in order
  std::vector<std::size_t> declared_;    // how many of them each open element declared
  std::vector<std::pair<std::string_view, std::string>> pending_;
};

}  // namespace

std::vector<const El*> El::all(std::string_view wanted) const {
  std::vector<const El*> out;
  walk(*this, wanted, out);
  return out;
}

const El* El::child(std::string_view wanted) const {
  for (const Node& n : children)
    if (const El* e = n.el(); e && e->name == wanted) return e;
  return nullptr;
}

std::optional<std::string_view> El::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> El::val(std::string_view wanted) const {
  const El* c = child(wanted);
  return c ? c->attr("val") : std::nullopt;
}

std::string El::text() const {
  std::string out;
  collect_text(*this, out);
  return out;
}

std::vector<const El*> El::els() const {
  std::vector<const El*> out;
  for (const Node& n : children)
    if (const El* e = n.el()) out.push_back(e);
  return out;
}

kelp::expected<El, DocError> parse(std::string_view part) {
  xml::Reader reader(part);
  Scopes scopes;
  // The open elements (the root first), and the children of all of them on one stack: an element
  // gets its children in one vector of their exact number when it closes, so no children vector
  // ever grows (a body of many thousands of paragraphs would otherwise be copied again and again).
  std::vector<El> open(1);
  std::vector<std::size_t> first_child{0};
  std::vector<Node> children;
  auto push_text = [&](std::string_view text) {
    if (children.size() > first_child.back())
      if (auto* run = std::get_if<std::string>(&children.back().v)) {
        run->append(text);
        return;
      }
    children.push_back(Node{std::string(text)});
  };
  auto close = [&](El& el) {
    const auto from = children.begin() + static_cast<std::ptrdiff_t>(first_child.back());
    el.children.assign(std::make_move_iterator(from), std::make_move_iterator(children.end()));
    children.erase(from, children.end());
    first_child.pop_back();
  };
  for (;;) {
    switch (reader.next()) {
      case xml::Token::Start: {
        El el;
        if (!scopes.element(reader.name(), reader.attributes(), el)) return kelp::make_unexpected(damaged());
        open.push_back(std::move(el));
        first_child.push_back(children.size());
        break;
      }
      case xml::Token::Empty: {
        El el;
        if (!scopes.element(reader.name(), reader.attributes(), el)) return kelp::make_unexpected(damaged());
        scopes.end();
        children.push_back(Node{std::move(el)});
        break;
      }
      case xml::Token::End: {
        if (open.size() < 2) return kelp::make_unexpected(damaged());
        El done = std::move(open.back());
        open.pop_back();
        close(done);
        scopes.end();
        children.push_back(Node{std::move(done)});
        break;
      }
      case xml::Token::Text:
        if (!reader.text().empty()) push_text(reader.text());
        break;
      case xml::Token::Eof:
        if (open.size() != 1) return kelp::make_unexpected(damaged());
        close(open.front());
        return std::move(open.front());
      case xml::Token::Error: return kelp::make_unexpected(xml_error(reader));
    }
  }
}

DocError xml_error(const xml::Reader& reader) {
  return reader.too_deep() ? DocError::unreadable("its XML is nested too deeply") : damaged();
}

std::string rels_path(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

kelp::expected<Rels, DocError> rels(archive::Archive& archive, std::string_view rels_part) {
  auto text = archive.text(rels_part);
  if (!text) return kelp::make_unexpected(std::move(text.error()));
  Rels out;
  if (!*text) return out;
  auto root = parse(**text);
  if (!root) return kelp::make_unexpected(std::move(root.error()));
  for (const El* r : root->all("Relationship")) {
    const auto id = r->attr("Id"), type = r->attr("Type"), target = r->attr("Target");
    if (!id || !type || !target) continue;
    out.insert_or_assign(std::string(*id), Rel{std::string(*type), std::string(*target), r->attr("TargetMode") == "External"});
  }
  return out;
}

std::string resolve(std::string_view source, std::string_view target) {
  std::vector<std::string_view> segments;
  if (target.empty() || target.front() != '/') {
    const std::size_t slash = source.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view() : source.substr(0, slash);
    while (!folder.empty()) {
      const std::size_t s = folder.find('/');
      segments.push_back(folder.substr(0, s));
      folder = s == std::string_view::npos ? std::string_view() : folder.substr(s + 1);
    }
  }
  for (std::size_t at = 0; at <= target.size();) {
    std::size_t s = target.find('/', at);
    if (s == std::string_view::npos) s = target.size();
    const std::string_view seg = target.substr(at, s - at);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    at = s + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

Links hyperlinks(const Rels& rels) {
  Links out;
  for (const auto& [id, r] : rels)
    if (r.external && r.type.ends_with("/hyperlink")) out.emplace(id, r.target);
  return out;
}

kelp::expected<Links, DocError> links(archive::Archive& archive, std::string_view rels_part) {
  auto r = rels(archive, rels_part);
  if (!r) return kelp::make_unexpected(std::move(r.error()));
  return hyperlinks(*r);
}

void append_table_cell(std::string& out, std::string_view text, bool crlf_as_one) {
  text = kelp_text::unicode::trim(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "<br>";
    } else if (c == '\r' && crlf_as_one && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "<br>";
      ++i;
    } else {
      out += c;
    }
  }
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::size_t width = 1;
  for (const auto& row : rows) width = std::max(width, row.size());
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += "| ";
    for (std::size_t c = 0; c < width; ++c) {
      if (c > 0) out += " | ";
      if (c < rows[r].size()) append_table_cell(out, rows[r][c]);
    }
    out += " |";
    if (r == 0) {
      out += "\n|";
      for (std::size_t c = 0; c < width; ++c) out += " --- |";
    }
  }
  return out;
}

}  // namespace kelp_docs::types::ooxml
