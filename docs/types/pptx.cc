#include "docs/types/pptx.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "docs/types/archive.h"
#include "docs/types/office.h"
#include "docs/types/ooxml.h"
#include "text/unicode.h"

namespace kelp_docs::types::pptx {
namespace {

using ooxml::El;
using ooxml::Node;
using office::join;

template <class T>
using Result = kelp::expected<T, DocError>;

constexpr std::uint64_t kMaxListLevel = 8;

struct Block {
  enum class Kind { Paragraph, Item, Table };
  Kind kind = Kind::Paragraph;
  std::string text;
  std::uint64_t level = 0;
  bool numbered = false;
  std::vector<std::vector<std::string>> rows;
};

// The part whose shapes are being read.
struct Part {
  archive::Archive& pkg;
  const std::string& name;  // the base of its relationship targets
  const ooxml::Rels& rels;
  bool notes;
};

std::string_view trim(std::string_view s) { return kelp_text::unicode::trim(s); }

// Every run of white space made one space, the ends trimmed.
std::string squeeze(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = kelp_text::unicode::decode_at(s, i, &len);
    if (kelp_text::unicode::is_white_space(c)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string first_t(const El& run) {
  const El* t = run.child("t");
  return t ? t->text() : std::string();
}

// The bare text of one paragraph: runs and fields as they stand, a line break as a space.
std::string plain(const El& p) {
  std::string out;
  for (const El* c : p.els()) {
    if (c->name == "br") out += ' ';
    else if (c->name == "r" || c->name == "fld") out += first_t(*c);
  }
  return out;
}

std::vector<std::string> plain_paragraphs(const El& body) {
  std::vector<std::string> out;
  for (const El* p : body.els())
    if (p->name == "p") out.push_back(plain(*p));
  return out;
}

std::string render(const std::vector<Block>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    if (i > 0) out += blocks[i - 1].kind == Block::Kind::Item && b.kind == Block::Kind::Item ? "\n" : "\n\n";
    switch (b.kind) {
      case Block::Kind::Paragraph: out += b.text; break;
      case Block::Kind::Item:
        for (std::uint64_t l = 0; l < b.level; ++l) out += "   ";
        out += b.numbered ? "1. " : "- ";
        out += b.text;
        break;
      case Block::Kind::Table: out += ooxml::table(b.rows); break;
    }
  }
  return out;
}

// Comments and their replies, a reply after its comment.
void comment_texts(const El& el, std::vector<std::string>& out) {
  for (const El* c : el.els()) {
    if (c->name == "cm" || c->name == "reply") {
      std::string text;
      if (const El* t = c->child("text")) text = t->text();
      else if (const El* body = c->child("txBody")) text = join(plain_paragraphs(*body), " ");
      if (std::string s = squeeze(text); !s.empty()) out.push_back(std::move(s));
    }
    comment_texts(*c, out);
  }
}

class Deck {
 public:
  explicit Deck(const Limits& limits) : deadline_(limits) {}

  std::vector<std::string> footers;
  ooxml::Links links;  // of the slide or notes page being read
  std::uint32_t dropped = 0;

  const office::Deadline& deadline() const { return deadline_; }

  Result<void> shapes(const El& tree, const Part& part, std::vector<Block>& out, std::optional<std::string>& title) {
    for (const El* c : tree.els()) {
      if (deadline_.passed()) return kelp::make_unexpected(deadline_.error());
      const std::string_view name = c->name;
      if (name == "sp") {
        shape(*c, part, out, title);
      } else if (name == "pic" || name == "contentPart") {
        if (!part.notes) ++dropped;
      } else if (name == "grpSp") {
        if (auto r = shapes(*c, part, out, title); !r) return r;
      } else if (name == "AlternateContent") {
        if (const El* choice = c->child("Choice"))
          if (auto r = shapes(*choice, part, out, title); !r) return r;
      } else if (name == "graphicFrame" && !part.notes) {
        if (auto r = frame(*c, part, out); !r) return r;
      }
    }
    return {};
  }

 private:
  void shape(const El& sp, const Part& part, std::vector<Block>& out, std::optional<std::string>& title) {
    std::optional<std::string_view> type;
    const El* nv = sp.child("nvSpPr");
    const El* nvpr = nv ? nv->child("nvPr") : nullptr;
    if (const El* ph = nvpr ? nvpr->child("ph") : nullptr) type = ph->attr("type").value_or("obj");
    const El* body = sp.child("txBody");
    if (!body) return;
    if (part.notes) {
      if (type == "body") paragraphs(*body, false, out);
      return;
    }
    if ((type == "title" || type == "ctrTitle") && !title) {
      title = squeeze(join(plain_paragraphs(*body), " "));
    } else if (type == "sldNum" || type == "sldImg") {
    } else if (type == "dt" || type == "ftr" || type == "hdr") {
      const std::string footer(trim(join(plain_paragraphs(*body), " ")));
      if (!footer.empty() && seen_footers_.insert(footer).second) footers.push_back(footer);
    } else {
      paragraphs(*body, type == "obj" || type == "body", out);
    }
  }

  Result<void> frame(const El& gf, const Part& part, std::vector<Block>& out) {
    const El* graphic = gf.child("graphic");
    const El* data = graphic ? graphic->child("graphicData") : nullptr;
    if (!data) return {};
    if (const El* tbl = data->child("tbl")) {
      table_rows(*tbl, out);
      return {};
    }
    // A diagram: its text lives in the data part its "r:dm" relationship names.
    const El* ids = data->child("relIds");
    const auto dm = ids ? ids->attr("r:dm") : std::nullopt;
    const auto rel = dm ? part.rels.find(std::string(*dm)) : part.rels.end();
    if (rel == part.rels.end()) {
      ++dropped;  // a chart or another graphic
      return {};
    }
    auto text = part.pkg.text(ooxml::resolve(part.name, rel->second.target));
    if (!text) return kelp::make_unexpected(std::move(text.error()));
    if (!*text) return {};
    auto root = ooxml::parse(**text);
    if (!root) return kelp::make_unexpected(std::move(root.error()));
    for (const El* pt : root->all("pt"))
      if (const El* t = pt->child("t"))
        for (const El* p : t->els())
          if (p->name == "p") {
            const std::string text = plain(*p);
            if (trim(text).empty()) continue;
            Block b;
            b.kind = Block::Kind::Item;
            b.text = std::string(trim(text));
            out.push_back(std::move(b));
          }
    return {};
  }

  void table_rows(const El& tbl, std::vector<Block>& out) {
    Block t;
    t.kind = Block::Kind::Table;
    bool any = false;
    for (const El* tr : tbl.els()) {
      if (tr->name != "tr") continue;
      std::vector<std::string>& row = t.rows.emplace_back();
      for (const El* tc : tr->els()) {
        if (tc->name != "tc") continue;
        std::string& cell = row.emplace_back();
        if (tc->attr("hMerge") == "1" || tc->attr("vMerge") == "1") continue;
        const El* body = tc->child("txBody");
        if (!body) continue;
        std::vector<std::string> lines;
        for (const El* p : body->els())
          if (p->name == "p")
            if (const std::string text = inline_text(*p); !trim(text).empty()) lines.emplace_back(trim(text));
        cell = join(lines, "\n");
        any = any || !cell.empty();
      }
    }
    if (any) out.push_back(std::move(t));
  }

  void paragraphs(const El& body, bool list_default, std::vector<Block>& out) {
    for (const El* p : body.els()) {
      if (p->name != "p") continue;
      const std::string raw = inline_text(*p);
      const std::string_view text = trim(raw);
      if (text.empty()) continue;
      Block b;
      b.text = std::string(text);
      const El* ppr = p->child("pPr");
      b.level = std::min(office::unsigned_number(ppr ? ppr->attr("lvl").value_or("") : "").value_or(0), kMaxListLevel);
      // The bullet font, colour and size never decide the marker.
      const El* marker = nullptr;
      if (ppr)
        for (const El* c : ppr->els())
          if (c->name.starts_with("bu") && !c->name.starts_with("buFont") && !c->name.starts_with("buClr") &&
              !c->name.starts_with("buSz")) {
            marker = c;
            break;
          }
      if (marker) b.kind = marker->name == "buNone" ? Block::Kind::Paragraph : Block::Kind::Item;
      else b.kind = list_default ? Block::Kind::Item : Block::Kind::Paragraph;
      b.numbered = marker && marker->name == "buAutoNum";
      if (b.kind == Block::Kind::Item) std::replace(b.text.begin(), b.text.end(), '\n', ' ');
      out.push_back(std::move(b));
    }
  }

  // A paragraph's text: runs and fields, line breaks, and runs that share a link written as one
  // link followed by its address.
  std::string inline_text(const El& p) const {
    std::string out;
    std::optional<std::pair<std::string, std::string>> pending;  // link id, text
    auto flush = [&] {
      if (!pending) return;
      out += pending->second;
      if (auto it = links.find(pending->first); it != links.end() && it->second != trim(pending->second))
        out += " (" + it->second + ")";
      pending.reset();
    };
    for (const El* c : p.els()) {
      if (c->name == "br") {
        flush();
        out += '\n';
      } else if (c->name == "r" || c->name == "fld") {
        std::string text = first_t(*c);
        std::replace_if(text.begin(), text.end(), [](char ch) { return ch == '\r' || ch == '\n' || ch == '\v'; }, ' ');
        const El* rpr = c->child("rPr");
        const El* click = rpr ? rpr->child("hlinkClick") : nullptr;
        const auto id = click ? click->attr("r:id") : std::nullopt;
        if (id && pending && pending->first == *id) {
          pending->second += text;
        } else {
          flush();
          if (id) pending.emplace(std::string(*id), std::move(text));
          else out += text;
        }
      }
    }
    flush();
    return out;
  }

  office::Deadline deadline_;
  std::unordered_set<std::string> seen_footers_;
};

const El* top_level(const El& root, std::string_view name) {
  for (const El* e : root.els())
    if (e->name == name) return e;
  return nullptr;
}

const El* shape_tree(const El& root, std::string_view name) {
  const El* top = top_level(root, name);
  const El* csld = top ? top->child("cSld") : nullptr;
  return csld ? csld->child("spTree") : nullptr;
}

}  // namespace

ReadResult read_pptx(std::string_view bytes, const Limits& limits) {
  auto opened = archive::Archive::open(bytes);
  if (!opened) return kelp::make_unexpected(std::move(opened.error()));
  archive::Archive& pkg = *opened;
#define KELP_TRY(var, expr)                                               \
  auto var = (expr);                                                      \
  if (!var) return kelp::make_unexpected(std::move(var.error()))

  KELP_TRY(main_text, pkg.text(kMainPart));
  if (!*main_text) return kelp::make_unexpected(DocError::unreadable("it isn't a PowerPoint file"));
  KELP_TRY(presentation, ooxml::parse(**main_text));
  KELP_TRY(deck_rels, ooxml::rels(pkg, ooxml::rels_path(kMainPart)));
  std::vector<std::string> slides;
  for (const El* id : presentation->all("sldId"))
    if (const auto rid = id->attr("r:id"))
      if (auto it = deck_rels->find(std::string(*rid)); it != deck_rels->end())
        slides.push_back(ooxml::resolve(kMainPart, it->second.target));

  Deck deck(limits);
  std::vector<std::string> texts;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    if (deck.deadline().passed()) return kelp::make_unexpected(deck.deadline().error());
    const std::string& slide = slides[i];
    KELP_TRY(slide_text, pkg.text(slide));
    if (!*slide_text) continue;
    KELP_TRY(root, ooxml::parse(**slide_text));
    const El* sld = top_level(*root, "sld");
    if (!sld) continue;
    KELP_TRY(slide_rels, ooxml::rels(pkg, ooxml::rels_path(slide)));
    deck.links = ooxml::hyperlinks(*slide_rels);
    std::optional<std::string> title;
    std::vector<Block> blocks;
    if (const El* tree = shape_tree(*root, "sld")) {
      if (auto r = deck.shapes(*tree, Part{pkg, slide, *slide_rels, false}, blocks, title); !r)
        return kelp::make_unexpected(std::move(r.error()));
    }
    std::string heading = "## Slide " + std::to_string(i + 1);
    if (title && !title->empty()) heading += ": " + *title;
    if (sld->attr("show") == "0") heading += " (hidden)";
    std::vector<std::string> pieces{std::move(heading)};
    if (std::string body = render(blocks); !body.empty()) pieces.push_back(std::move(body));

    // Speaker notes, in the order of their targets (a slide has one as a rule).
    std::vector<std::string> notes_parts, comment_parts;
    for (const auto& [rid, rel] : *slide_rels) {
      if (rel.type.ends_with("/notesSlide")) notes_parts.push_back(ooxml::resolve(slide, rel.target));
      if (rel.type.ends_with("/comments") && !rel.external) comment_parts.push_back(rel.target);
    }
    std::sort(notes_parts.begin(), notes_parts.end());
    for (const std::string& notes : notes_parts) {
      KELP_TRY(notes_text, pkg.text(notes));
      if (!*notes_text) continue;
      KELP_TRY(notes_root, ooxml::parse(**notes_text));
      KELP_TRY(notes_rels, ooxml::rels(pkg, ooxml::rels_path(notes)));
      deck.links = ooxml::hyperlinks(*notes_rels);
      std::vector<Block> note_blocks;
      std::optional<std::string> unused;
      if (const El* tree = shape_tree(*notes_root, "notes"))
        if (auto r = deck.shapes(*tree, Part{pkg, notes, *notes_rels, true}, note_blocks, unused); !r)
          return kelp::make_unexpected(std::move(r.error()));
      if (std::string text = render(note_blocks); !text.empty()) pieces.push_back("### Notes\n\n" + text);
    }

    std::sort(comment_parts.begin(), comment_parts.end());
    std::vector<std::string> comments;
    for (const std::string& target : comment_parts) {
      KELP_TRY(comments_text, pkg.text(ooxml::resolve(slide, target)));
      if (!*comments_text) continue;
      KELP_TRY(comments_root, ooxml::parse(**comments_text));
      comment_texts(*comments_root, comments);
    }
    if (!comments.empty()) {
      for (std::string& c : comments) c = "- " + c;
      pieces.push_back("### Comments\n\n" + join(comments, "\n"));
    }

    texts.push_back(join(pieces, "\n\n"));
    chars += office::count_chars(texts.back());
    if (chars > office::kMaxChars) return kelp::make_unexpected(office::too_much_text());
  }
#undef KELP_TRY
  if (!deck.footers.empty()) texts.push_back("## Footers\n\n" + join(deck.footers, "\n\n"));

  auto c = std::make_shared<Converted>();
  c->markdown = join(texts, "\n\n");
  if (office::count_chars(c->markdown) > office::kMaxChars) return kelp::make_unexpected(office::too_much_text());
  c->pages = static_cast<std::uint32_t>(std::clamp<std::size_t>(slides.size(), 1, std::numeric_limits<std::uint32_t>::max()));
  c->images_dropped = deck.dropped;
  c->form = TextForm::Markdown;
  return ConvertedPtr(std::move(c));
}

}  // namespace kelp_docs::types::pptx
