#pragma once
// The element tree of one Office XML part, which the Word and PowerPoint readers query by element
// name, and what both readers share besides: relationship parts, relationship targets, hyperlinks
// and Markdown tables. Elements and attributes go by their local names, except that attributes in
// the relationships namespace are keyed "r:" and their local name, whatever prefix a part binds.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "docs/doc_error.h"
#include "docs/types/xml_reader.h"
#include "platform/expected.h"

namespace kelp_docs::types::archive {
class Archive;
}

namespace kelp_docs::types::ooxml {

// At most this many elements open at once while a part is parsed.
inline constexpr std::size_t kMaxDepth = xml::kMaxDepth;

// A part whose reader stopped at an error: nested too deeply, or else damaged.
DocError xml_error(const xml::Reader& reader);

struct Node;

struct El {
  std::string name;  // local name: "p" for "w:p"
  std::vector<std::pair<std::string, std::string>> attrs;  // in tag order; declarations included
  std::vector<Node> children;  // elements and text runs; two text runs are never adjacent

  // The matching descendants in document order, without looking inside a match.
  std::vector<const El*> all(std::string_view name) const;
  // The first direct child element of that name.
  const El* child(std::string_view name) const;
  // The value of the first attribute of that key.
  std::optional<std::string_view> attr(std::string_view key) const;
  // The "val" attribute of the first direct child of that name (a later child is not consulted).
  std::optional<std::string_view> val(std::string_view name) const;
  // Every text run of the subtree, concatenated.
  std::string text() const;
  // The direct child elements.
  std::vector<const El*> els() const;
};

struct Node {
  std::variant<El, std::string> v;
  const El* el() const { return std::get_if<El>(&v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
};

// The part as a tree under a nameless root, whose children are the top-level nodes. Unreadable
// "its XML is damaged" for malformed markup, "its XML is nested too deeply" past kMaxDepth.
kelp::expected<El, DocError> parse(std::string_view part);

struct Rel {
  std::string type;    // the relationship type URI
  std::string target;  // as stored, not resolved
  bool external = false;
};
using Rels = std::unordered_map<std::string, Rel>;      // by relationship id
using Links = std::unordered_map<std::string, std::string>;  // id -> external hyperlink target

// "word/document.xml" -> "word/_rels/document.xml.rels".
std::string rels_path(std::string_view part);
// The relationships of a relationship part; empty when the part does not exist.
kelp::expected<Rels, DocError> rels(archive::Archive& archive, std::string_view rels_part);
// The part a relationship target names, relative to the source part's folder or absolute; ".."
// never climbs above the package root.
std::string resolve(std::string_view source, std::string_view target);
// The external hyperlinks among the relationships.
Links hyperlinks(const Rels& rels);
kelp::expected<Links, DocError> links(archive::Archive& archive, std::string_view rels_part);

// Rows of cell texts (at least one row) as a Markdown table: the first row is the header, every
// row is padded to the widest, cells are trimmed, "|" escaped and line feeds written "<br>" (a CR
// stays). No final line feed.
std::string table(const std::vector<std::vector<std::string>>& rows);
// One cell of such a table appended to `out`; `crlf_as_one` makes a CR LF pair one "<br>".
void append_table_cell(std::string& out, std::string_view text, bool crlf_as_one = false);

}  // namespace kelp_docs::types::ooxml
