#include "docs/types/docx.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "docs/types/archive.h"
#include "docs/types/office.h"
#include "docs/types/ooxml.h"
#include "text/unicode.h"

namespace kelp_docs::types::docx {
namespace {

using ooxml::El;
using ooxml::Node;
using office::join;
using office::unsigned_number;

template <class T>
using Result = kelp::expected<T, DocError>;

constexpr std::size_t kMaxColumns = 64;
constexpr std::uint64_t kMaxListLevel = 8;

struct Block {
  enum class Kind { Paragraph, Heading, Item, Table };
  Kind kind = Kind::Paragraph;
  std::string text;
  std::uint64_t level = 0;  // heading 1 to 6, list entry 0 to 8
  bool numbered = false;
  std::vector<std::vector<std::string>> rows;
};

// Elements whose content is never read: deleted and moved-away text, field codes and properties.
bool skipped(std::string_view name) {
  static const std::unordered_set<std::string_view> kSkipped{"del",   "delText", "moveFrom", "instrText", "pPr",
                                                             "rPr",   "tblPr",   "trPr",     "tcPr",      "sectPr"};
  return kSkipped.contains(name);
}

bool is_graphic(std::string_view name) { return name == "pict" || name == "object" || name == "drawing"; }

std::string one_line(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string_view trim(std::string_view s) { return kelp_text::unicode::trim(s); }

// The reading context of one Word file, shared by all its parts.
class Doc {
 public:
  explicit Doc(const Limits& limits) : deadline_(limits) {}

  std::unordered_map<std::string, std::uint64_t> heading_styles;                   // style id -> 1..6
  std::unordered_map<std::string, std::pair<std::string, std::string>> list_styles;  // style id -> (numId, ilvl)
  std::map<std::pair<std::string, std::string>, bool> numbered_levels;            // (numId, ilvl) -> numbered
  ooxml::Links link_targets;  // of the part being rendered
  std::uint32_t dropped = 0;

  Result<std::string> render(const El& el) {
    std::vector<Block> list;
    if (auto r = blocks(el, list); !r) return kelp::make_unexpected(std::move(r.error()));
    std::string out;
    std::size_t chars = 0;
    const Block* previous = nullptr;
    for (const Block& b : list) {
      const std::size_t before = out.size();
      if (!out.empty()) out += previous && previous->kind == Block::Kind::Item && b.kind == Block::Kind::Item ? "\n" : "\n\n";
      switch (b.kind) {
        case Block::Kind::Paragraph: out += b.text; break;
        case Block::Kind::Heading:
          out.append(b.level, '#');
          out += ' ';
          out += one_line(b.text);
          break;
        case Block::Kind::Item:
          for (std::uint64_t i = 0; i < b.level; ++i) out += "   ";
          out += b.numbered ? "1. " : "- ";
          out += one_line(b.text);
          break;
        case Block::Kind::Table: out += ooxml::table(b.rows); break;
      }
      chars += office::count_chars(std::string_view(out).substr(before));
      if (chars > office::kMaxChars) return kelp::make_unexpected(office::too_much_text());
      previous = &b;
    }
    return out;
  }

  void styles(const El& root) {
    for (const El* style : root.all("style")) {
      const auto id = style->attr("styleId");
      if (!id) continue;
      const std::string name = kelp_text::unicode::to_lower(style->val("name").value_or(""));
      const El* ppr = style->child("pPr");
      std::optional<std::uint64_t> level;
      if (name == "title") {
        level = 1;
      } else if (name.starts_with("heading ")) {
        level = unsigned_number(trim(std::string_view(name).substr(8)));
      } else if (ppr) {
        level = outline_level(*ppr);
      }
      if (level && *level >= 1 && *level <= 6) heading_styles.insert_or_assign(std::string(*id), *level);

      const El* numpr = ppr ? ppr->child("numPr") : nullptr;
      const El* numid = numpr ? numpr->child("numId") : nullptr;
      if (const auto v = numid ? numid->attr("val") : std::nullopt)
        list_styles.insert_or_assign(std::string(*id), std::pair{std::string(*v), std::string(numpr->val("ilvl").value_or("0"))});
    }
  }

  void numbering(const El& root) {
    std::unordered_map<std::string, std::map<std::string, bool>> abstract;
    for (const El* def : root.all("abstractNum")) {
      const auto id = def->attr("abstractNumId");
      if (!id) continue;
      std::map<std::string, bool> levels;
      for (const El* lvl : def->els()) {
        const auto ilvl = lvl->attr("ilvl");
        if (lvl->name != "lvl" || !ilvl) continue;
        const El* fmt = lvl->child("numFmt");
        const auto v = fmt ? fmt->attr("val") : std::nullopt;
        levels.insert_or_assign(std::string(*ilvl), v && *v != "bullet" && *v != "none");
      }
      abstract.insert_or_assign(std::string(*id), std::move(levels));
    }
    for (const El* num : root.all("num")) {
      const auto id = num->attr("numId");
      const auto def = num->val("abstractNumId");
      if (!id || !def) continue;
      if (auto it = abstract.find(std::string(*def)); it != abstract.end())
        for (const auto& [level, numbered] : it->second) numbered_levels.insert_or_assign({std::string(*id), level}, numbered);
    }
  }

 private:
  static std::optional<std::uint64_t> outline_level(const El& ppr) {
    const auto n = unsigned_number(ppr.val("outlineLvl").value_or(""));
    if (!n || *n > 6) return std::nullopt;
    return *n + 1;
  }

  Result<void> check_time() const {
    if (deadline_.passed()) return kelp::make_unexpected(deadline_.error());
    return {};
  }

  Result<void> blocks(const El& el, std::vector<Block>& out) {
    for (const Node& n : el.children) {
      const El* c = n.el();
      if (!c) continue;
      if (c->name == "p") {
        if (auto r = check_time(); !r) return r;
        paragraph(*c, out);
      } else if (c->name == "tbl") {
        if (auto r = check_time(); !r) return r;
        if (auto r = table_rows(*c, out); !r) return r;
      } else if (is_graphic(c->name)) {
        ++dropped;
      } else if (!skipped(c->name)) {
        if (auto r = blocks(*c, out); !r) return r;
      }
    }
    return {};
  }

  void paragraph(const El& p, std::vector<Block>& out) {
    std::string raw;
    inline_text(p, raw);
    const std::string_view text = trim(raw);
    if (text.empty()) return;
    Block b;
    b.text = std::string(text);
    const El* ppr = p.child("pPr");
    const auto style = ppr ? ppr->val("pStyle") : std::nullopt;
    std::optional<std::uint64_t> level;
    if (auto it = style ? heading_styles.find(std::string(*style)) : heading_styles.end(); it != heading_styles.end())
      level = it->second;
    else if (ppr)
      level = outline_level(*ppr);
    if (level && *level >= 1 && *level <= 6) {
      b.kind = Block::Kind::Heading;
      b.level = *level;
      out.push_back(std::move(b));
      return;
    }
    const El* numpr = ppr ? ppr->child("numPr") : nullptr;
    const auto list_style = style ? list_styles.find(std::string(*style)) : list_styles.end();
    const bool styled = list_style != list_styles.end();
    std::optional<std::string> numid, ilvl;
    if (const auto v = numpr ? numpr->val("numId") : std::nullopt) numid = std::string(*v);
    else if (styled) numid = list_style->second.first;
    if (const auto v = numpr ? numpr->val("ilvl") : std::nullopt) ilvl = std::string(*v);
    else ilvl = styled ? list_style->second.second : "0";
    if (!numid || *numid == "0") {
      out.push_back(std::move(b));
      return;
    }
    b.kind = Block::Kind::Item;
    b.level = std::min(unsigned_number(*ilvl).value_or(0), kMaxListLevel);
    const auto numbered = numbered_levels.find({*numid, *ilvl});
    b.numbered = numbered != numbered_levels.end() && numbered->second;
    out.push_back(std::move(b));
  }

  Result<void> table_rows(const El& tbl, std::vector<Block>& out) {
    Block t;
    t.kind = Block::Kind::Table;
    bool any = false;
    for (const Node& rn : tbl.children) {
      const El* tr = rn.el();
      if (!tr || tr->name != "tr") continue;
      std::vector<std::string>& row = t.rows.emplace_back();
      for (const Node& cn : tr->children) {
        const El* tc = cn.el();
        if (!tc || tc->name != "tc") continue;
        std::vector<Block> inside;
        if (auto r = blocks(*tc, inside); !r) return r;
        std::vector<std::string> lines;
        for (const Block& b : inside) {
          switch (b.kind) {
            case Block::Kind::Paragraph:
            case Block::Kind::Heading: lines.push_back(b.text); break;
            case Block::Kind::Item: lines.push_back("\u2022 " + b.text); break;
            case Block::Kind::Table: {
              std::vector<std::string> nested;
              for (const auto& r : b.rows) nested.push_back(join(r, " / "));
              lines.push_back(join(nested, "\n"));
              break;
            }
          }
        }
        row.push_back(join(lines, "\n"));
        any = any || !row.back().empty();
        const El* tcpr = tc->child("tcPr");
        const auto span = unsigned_number(tcpr ? tcpr->val("gridSpan").value_or("") : "");
        if (span && *span >= 2) row.resize(row.size() + std::min<std::uint64_t>(*span, kMaxColumns) - 1);
      }
    }
    if (any) out.push_back(std::move(t));
    return {};
  }

  void inline_text(const El& el, std::string& out) {
    for (const Node& n : el.children) {
      const El* c = n.el();
      if (!c) continue;
      const std::string_view name = c->name;
      if (name == "t") {
        std::string t = c->text();
        std::replace_if(t.begin(), t.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
        out += t;
      } else if (name == "br" || name == "cr") {
        out += '\n';
      } else if (name == "tab" || name == "ptab") {
        out += ' ';
      } else if (name == "noBreakHyphen") {
        out += '-';
      } else if (name == "footnoteReference") {
        out += "[" + std::string(c->attr("id").value_or("?")) + "]";
      } else if (name == "endnoteReference") {
        out += "[e" + std::string(c->attr("id").value_or("?")) + "]";
      } else if (name == "hyperlink") {
        std::string shown;
        inline_text(*c, shown);
        out += shown;
        if (const auto id = c->attr("r:id"))
          if (auto it = link_targets.find(std::string(*id)); it != link_targets.end() && trim(shown) != it->second)
            out += " (" + it->second + ")";
      } else if (is_graphic(name)) {
        ++dropped;
      } else if (!skipped(name)) {
        inline_text(*c, out);
      }
    }
  }

  office::Deadline deadline_;
};

template <class T>
DocError error_of(Result<T>& r) {
  return std::move(r.error());
}

// Header and footer parts directly in "word/": headers before footers, shorter names first
// ("header2.xml" before "header10.xml"), then by name.
std::vector<std::string> header_and_footer_parts(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (!n.starts_with("word/") || !n.ends_with(".xml")) continue;
    const std::string_view rest = std::string_view(n).substr(5);
    if (rest.find('/') != std::string_view::npos) continue;
    if (rest.starts_with("header") || rest.starts_with("footer")) out.push_back(n);
  }
  auto key = [](const std::string& n) { return std::tuple(n.find("footer") != std::string::npos, n.size(), std::string_view(n)); };
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return out;
}

}  // namespace

ReadResult read_docx(std::string_view bytes, const Limits& limits) {
  Doc doc(limits);
  auto opened = archive::Archive::open(bytes);
  if (!opened) return kelp::make_unexpected(error_of(opened));
  archive::Archive& pkg = *opened;

  // Parses a part that may be missing; none when it is.
  auto optional_part = [&](std::string_view name) -> Result<std::optional<El>> {
    auto text = pkg.text(name);
    if (!text) return kelp::make_unexpected(error_of(text));
    if (!*text) return std::optional<El>();
    auto root = ooxml::parse(**text);
    if (!root) return kelp::make_unexpected(error_of(root));
    return std::optional<El>(std::move(*root));
  };
  auto use_links_of = [&](const std::string& rels_part) -> Result<void> {
    auto l = ooxml::links(pkg, rels_part);
    if (!l) return kelp::make_unexpected(error_of(l));
    doc.link_targets = std::move(*l);
    return {};
  };

  auto main_text = pkg.text(kMainPart);
  if (!main_text) return kelp::make_unexpected(error_of(main_text));
  if (!*main_text) return kelp::make_unexpected(DocError::unreadable("it isn't a Word file"));

  auto styles = optional_part("word/styles.xml");
  if (!styles) return kelp::make_unexpected(error_of(styles));
  if (*styles) doc.styles(**styles);
  auto numbering = optional_part("word/numbering.xml");
  if (!numbering) return kelp::make_unexpected(error_of(numbering));
  if (*numbering) doc.numbering(**numbering);

  std::vector<std::string> sections;
  if (auto r = use_links_of("word/_rels/document.xml.rels"); !r) return kelp::make_unexpected(error_of(r));
  {
    auto root = ooxml::parse(**main_text);
    if (!root) return kelp::make_unexpected(error_of(root));
    main_text->reset();
    auto body = doc.render(*root);
    if (!body) return kelp::make_unexpected(error_of(body));
    sections.push_back(std::move(*body));
  }

  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;  // identical headers of several sections appear once
  for (const std::string& name : header_and_footer_parts(pkg.names())) {
    auto text = pkg.text(name);
    if (!text) return kelp::make_unexpected(error_of(text));
    if (!*text) continue;
    if (auto r = use_links_of("word/_rels/" + name.substr(5) + ".rels"); !r) return kelp::make_unexpected(error_of(r));
    auto root = ooxml::parse(**text);
    if (!root) return kelp::make_unexpected(error_of(root));
    auto rendered = doc.render(*root);
    if (!rendered) return kelp::make_unexpected(error_of(rendered));
    if (!rendered->empty() && seen.insert(*rendered).second) kept.push_back(std::move(*rendered));
  }
  if (!kept.empty()) sections.push_back("## Headers and footers\n\n" + join(kept, "\n\n"));

  std::vector<std::string> notes;
  for (const auto& [file, element, label] : {std::tuple{"footnotes.xml", "footnote", "["}, std::tuple{"endnotes.xml", "endnote", "[e"}}) {
    auto text = pkg.text(std::string("word/") + file);
    if (!text) return kelp::make_unexpected(error_of(text));
    if (!*text) continue;
    if (auto r = use_links_of(std::string("word/_rels/") + file + ".rels"); !r) return kelp::make_unexpected(error_of(r));
    auto root = ooxml::parse(**text);
    if (!root) return kelp::make_unexpected(error_of(root));
    for (const El* note : root->all(element)) {
      if (const auto type = note->attr("type"); type && *type != "normal") continue;  // separators
      auto rendered = doc.render(*note);
      if (!rendered) return kelp::make_unexpected(error_of(rendered));
      if (!rendered->empty()) notes.push_back(label + std::string(note->attr("id").value_or("?")) + "] " + *rendered);
    }
  }
  if (!notes.empty()) sections.push_back("## Notes\n\n" + join(notes, "\n\n"));

  auto comments_text = pkg.text("word/comments.xml");
  if (!comments_text) return kelp::make_unexpected(error_of(comments_text));
  if (*comments_text) {
    if (auto r = use_links_of("word/_rels/comments.xml.rels"); !r) return kelp::make_unexpected(error_of(r));
    auto root = ooxml::parse(**comments_text);
    if (!root) return kelp::make_unexpected(error_of(root));
    std::vector<std::string> lines;
    for (const El* comment : root->all("comment")) {
      auto rendered = doc.render(*comment);
      if (!rendered) return kelp::make_unexpected(error_of(rendered));
      if (rendered->empty()) continue;
      std::string line;
      for (std::size_t i = 0; i < rendered->size(); ++i) {
        if (rendered->compare(i, 2, "\n\n") == 0) {
          line += ' ';
          ++i;
        } else {
          line += (*rendered)[i] == '\n' ? ' ' : (*rendered)[i];
        }
      }
      lines.push_back("- " + line);
    }
    if (!lines.empty()) sections.push_back("## Comments\n\n" + join(lines, "\n"));
  }

  std::vector<std::string> non_empty;
  for (std::string& s : sections)
    if (!s.empty()) non_empty.push_back(std::move(s));
  auto c = std::make_shared<Converted>();
  c->markdown = join(non_empty, "\n\n");
  if (office::count_chars(c->markdown) > office::kMaxChars) return kelp::make_unexpected(office::too_much_text());
  c->pages = 1;
  c->images_dropped = doc.dropped;
  c->form = TextForm::Markdown;
  return ConvertedPtr(std::move(c));
}

}  // namespace kelp_docs::types::docx
