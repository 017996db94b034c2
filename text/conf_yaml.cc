#include "text/conf_yaml.h"

#include <libfyaml.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "text/conf_node.h"
#include "text/conf_typing.h"
#include "text/unicode.h"

namespace kelp_text::conf {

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
    // libfyaml 0.7.12 corrupts its indentation stack on a misplaced tab after an explicit key
    // ("? a:\t: b") and crashes destroying such a parser; it is kept instead, on a list that
    // stays reachable so leak checks still see every parser we do drop.
    if (parser && fy_parser_get_stream_error(parser) && tab_error()) {
      keep_forever(parser);
      parser = nullptr;
    }
    if (parser) fy_parser_destroy(parser);
    if (diag) fy_diag_destroy(diag);
  }
  static void keep_forever(fy_parser* p) {
    static std::mutex mutex;
    static auto* kept = new std::vector<fy_parser*>;
    std::lock_guard lock(mutex);
    kept->push_back(p);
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

}  // namespace kelp_text::conf
