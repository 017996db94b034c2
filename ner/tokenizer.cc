#include "ner/tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <unordered_map>

#include "text/json.h"
#include "text/unicode.h"

namespace kelp_ner {
namespace {

namespace bj = boost::json;
namespace uni = kelp_text::unicode;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
using Ids = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

struct AddedToken {
  std::string content;
  std::int64_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
};

// One item of the post-processor's template: the text's own tokens, or special tokens.
struct TemplateItem {
  bool sequence = false;
  std::vector<std::int64_t> ids;
};

}  // namespace

struct Tokenizer::Impl {
  // WordPiece
  Ids vocab;
  std::size_t longest = 0;  // bytes of the longest vocabulary entry
  std::int64_t unk = 0;
  std::string prefix = "##";
  std::size_t max_chars = 100;
  // BERT normaliser; `normalize` false when the file has none
  bool normalize = false;
  bool clean_text = true;
  bool chinese = true;
  bool strip_accents = false;
  bool lowercase = true;
  // added tokens, longest first so that the longest match at a position wins
  std::vector<AddedToken> added;
  Ids added_ids;
  bool added_first[256] = {};  // first bytes of added tokens
  // post-processor; empty: none
  std::vector<TemplateItem> single;
};

namespace {

// ---- reading tokenizer.json ----

using Error = kelp::unexpected<std::string>;

Error fail(std::string where, std::string what) { return kelp::make_unexpected(where + ": " + what); }

std::string quoted(std::string_view s) {
  std::string out;
  uni::append_utf8(out, U'"');
  out += s;
  out += '"';
  return out;
}

const bj::value* member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

kelp::expected<bool, std::string> flag(const bj::object& o, std::string_view key, bool fallback, const std::string& at) {
  const bj::value* v = member(o, key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_bool()) return fail(at + "." + std::string(key), "not true or false");
  return v->as_bool();
}

kelp::expected<std::int64_t, std::string> id_of(const bj::value& v, const std::string& at) {
  if (v.is_int64() && v.as_int64() >= 0) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.as_uint64());
  return fail(at, "not a token id (a non-negative integer)");
}

kelp::expected<void, std::string> read_model(const bj::value* v, Tokenizer::Impl& t) {
  if (v == nullptr || !v->is_object()) return fail("model", "missing or not an object");
  const bj::object& m = v->as_object();
  const bj::value* type = member(m, "type");
  if (type == nullptr || !type->is_string()) return fail("model.type", "missing; only WordPiece models are supported");
  if (type->as_string() != "WordPiece") {
    return fail("model.type", quoted(type->as_string()) + " is not supported; only WordPiece models are");
  }
  const bj::value* vocab = member(m, "vocab");
  if (vocab == nullptr || !vocab->is_object()) return fail("model.vocab", "missing or not an object");
  t.vocab.reserve(vocab->as_object().size());
  for (const auto& kv : vocab->as_object()) {
    auto id = id_of(kv.value(), "model.vocab." + quoted(kv.key()));
    if (!id) return kelp::make_unexpected(id.error());
    t.vocab.emplace(std::string(kv.key()), *id);
    t.longest = std::max(t.longest, kv.key().size());
  }
  const bj::value* unk = member(m, "unk_token");
  if (unk == nullptr || !unk->is_string()) return fail("model.unk_token", "missing or not a text");
  auto u = t.vocab.find(std::string_view(unk->as_string()));
  if (u == t.vocab.end()) return fail("model.unk_token", quoted(unk->as_string()) + " is not in the vocabulary");
  t.unk = u->second;
  if (const bj::value* p = member(m, "continuing_subword_prefix"); p && !p->is_null()) {
    if (!p->is_string()) return fail("model.continuing_subword_prefix", "not a text");
    t.prefix = std::string(p->as_string());
  }
  if (const bj::value* n = member(m, "max_input_chars_per_word"); n && !n->is_null()) {
    if (!n->is_int64() && !n->is_uint64()) return fail("model.max_input_chars_per_word", "not an integer");
    auto c = n->to_number<std::int64_t>();
    if (c < 0) return fail("model.max_input_chars_per_word", "negative");
    t.max_chars = static_cast<std::size_t>(c);
  }
  return {};
}

kelp::expected<void, std::string> read_normalizer(const bj::value* v, Tokenizer::Impl& t) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return fail("normalizer", "not an object");
  const bj::object& n = v->as_object();
  const bj::value* type = member(n, "type");
  if (type == nullptr || !type->is_string() || type->as_string() != "BertNormalizer") {
    std::string what = (type && type->is_string()) ? quoted(type->as_string()) : std::string("this normalizer");
    return fail("normalizer.type", what + " is not supported; only BertNormalizer is");
  }
  t.normalize = true;
  auto clean = flag(n, "clean_text", true, "normalizer");
  if (!clean) return kelp::make_unexpected(clean.error());
  auto chinese = flag(n, "handle_chinese_chars", true, "normalizer");
  if (!chinese) return kelp::make_unexpected(chinese.error());
  auto lower = flag(n, "lowercase", true, "normalizer");
  if (!lower) return kelp::make_unexpected(lower.error());
  // Accents follow the lower-casing unless the file says otherwise.
  auto strip = flag(n, "strip_accents", *lower, "normalizer");
  if (!strip) return kelp::make_unexpected(strip.error());
  t.clean_text = *clean;
  t.chinese = *chinese;
  t.lowercase = *lower;
  t.strip_accents = *strip;
  return {};
}

kelp::expected<void, std::string> read_pre_tokenizer(const bj::value* v) {
  const bj::value* type = (v && v->is_object()) ? member(v->as_object(), "type") : nullptr;
  if (type && type->is_string() && type->as_string() == "BertPreTokenizer") return {};
  std::string what = (type && type->is_string()) ? quoted(type->as_string()) + " is not supported"
                                                 : std::string("missing");
  return fail("pre_tokenizer", what + "; only BertPreTokenizer is supported");
}

kelp::expected<void, std::string> read_template(const bj::object& p, Tokenizer::Impl& t) {
  const bj::value* single = member(p, "single");
  if (single == nullptr || !single->is_array()) return fail("post_processor.single", "missing or not a list");
  const bj::value* specials = member(p, "special_tokens");
  bool seen_sequence = false;
  for (std::size_t i = 0; i < single->as_array().size(); ++i) {
    const std::string at = "post_processor.single[" + std::to_string(i) + "]";
    const bj::value& item = single->as_array()[i];
    const bj::value* seq = item.is_object() ? member(item.as_object(), "Sequence") : nullptr;
    const bj::value* sp = item.is_object() ? member(item.as_object(), "SpecialToken") : nullptr;
    if (seq != nullptr) {
      const bj::value* id = seq->is_object() ? member(seq->as_object(), "id") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string() != "A" || seen_sequence) {
        return fail(at, "only one sequence, A, can stand in a template for one text");
      }
      seen_sequence = true;
      t.single.push_back(TemplateItem{true, {}});
    } else if (sp != nullptr) {
      const bj::value* id = sp->is_object() ? member(sp->as_object(), "id") : nullptr;
      if (id == nullptr || !id->is_string()) return fail(at + ".SpecialToken.id", "missing or not a text");
      const bj::value* entry = (specials && specials->is_object()) ? member(specials->as_object(), id->as_string())
                                                                   : nullptr;
      const bj::value* ids = (entry && entry->is_object()) ? member(entry->as_object(), "ids") : nullptr;
      const std::string where = "post_processor.special_tokens." + quoted(id->as_string());
      if (ids == nullptr || !ids->is_array()) return fail(where + ".ids", "missing or not a list");
      TemplateItem item_ids;
      for (const bj::value& x : ids->as_array()) {
        auto n = id_of(x, where + ".ids");
        if (!n) return kelp::make_unexpected(n.error());
        item_ids.ids.push_back(*n);
      }
      t.single.push_back(std::move(item_ids));
    } else {
      return fail(at, "neither a Sequence nor a SpecialToken");
    }
  }
  if (!seen_sequence) return fail("post_processor.single", "the template has no sequence A");
  return {};
}

kelp::expected<void, std::string> read_post_processor(const bj::value* v, Tokenizer::Impl& t) {
  if (v == nullptr || v->is_null()) return {};
  const bj::value* type = v->is_object() ? member(v->as_object(), "type") : nullptr;
  if (type && type->is_string() && type->as_string() == "TemplateProcessing") return read_template(v->as_object(), t);
  if (type && type->is_string() && type->as_string() == "BertProcessing") {
    // {"sep": ["[SEP]", 102], "cls": ["[CLS]", 101]}
    std::int64_t ids[2];
    const char* keys[2] = {"cls", "sep"};
    for (int i = 0; i < 2; ++i) {
      const bj::value* pair = member(v->as_object(), keys[i]);
      const std::string at = std::string("post_processor.") + keys[i];
      if (pair == nullptr || !pair->is_array() || pair->as_array().size() != 2) {
        return fail(at, "not a pair of token and id");
      }
      auto n = id_of(pair->as_array()[1], at);
      if (!n) return kelp::make_unexpected(n.error());
      ids[i] = *n;
    }
    t.single = {TemplateItem{false, {ids[0]}}, TemplateItem{true, {}}, TemplateItem{false, {ids[1]}}};
    return {};
  }
  std::string what = (type && type->is_string()) ? quoted(type->as_string()) : std::string("this post-processor");
  return fail("post_processor.type", what + " is not supported; only TemplateProcessing and BertProcessing are");
}

kelp::expected<void, std::string> read_added(const bj::value* v, Tokenizer::Impl& t) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return fail("added_tokens", "not a list");
  for (std::size_t i = 0; i < v->as_array().size(); ++i) {
    const std::string at = "added_tokens[" + std::to_string(i) + "]";
    const bj::value& e = v->as_array()[i];
    if (!e.is_object()) return fail(at, "not an object");
    const bj::object& o = e.as_object();
    const bj::value* content = member(o, "content");
    if (content == nullptr || !content->is_string() || content->as_string().empty()) {
      return fail(at + ".content", "missing or empty");
    }
    const bj::value* id = member(o, "id");
    if (id == nullptr) return fail(at + ".id", "missing");
    auto n = id_of(*id, at + ".id");
    if (!n) return kelp::make_unexpected(n.error());
    AddedToken a{std::string(content->as_string()), *n};
    for (auto [key, field] : {std::pair{"single_word", &a.single_word}, std::pair{"lstrip", &a.lstrip},
                              std::pair{"rstrip", &a.rstrip}}) {
      auto f = flag(o, key, false, at);
      if (!f) return kelp::make_unexpected(f.error());
      *field = *f;
    }
    t.added_ids[a.content] = a.id;
    t.added_first[static_cast<unsigned char>(a.content[0])] = true;
    t.added.push_back(std::move(a));
  }
  std::stable_sort(t.added.begin(), t.added.end(),
                   [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  return {};
}

// ---- characters ----

bool is_bert_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || uni::is_white_space(c); }

bool is_other(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_GENERAL_OTHER_TYPES:  // unassigned
      return true;
    default: return false;
  }
}

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return is_other(c);
}

bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default: return false;
  }
}

bool is_word_char(char32_t c) { return c == '_' || uni::is_alphanumeric(c); }

// Full lower-casing of one character, without context, appended to `out`.
void lower_into(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out += (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return;
  }
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode e = U_ZERO_ERROR;
  int32_t m = u_strToLower(dst, 8, src, n, "", &e);
  if (U_FAILURE(e) || m > 8) {
    out += c;
    return;
  }
  for (int32_t i = 0; i < m;) {
    UChar32 d;
    U16_NEXT_UNSAFE(dst, i, d);
    out += static_cast<char32_t>(d);
  }
}

// The canonical decomposition of `c` without its non-spacing marks, appended to `out`.
void strip_accents_into(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out += c;
    return;
  }
  UErrorCode e = U_ZERO_ERROR;
  static const icu::Normalizer2* const nfd = icu::Normalizer2::getNFDInstance(e);
  icu::UnicodeString d;
  if (nfd == nullptr || !nfd->getDecomposition(static_cast<UChar32>(c), d)) {
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out += c;
    return;
  }
  for (int32_t i = 0; i < d.length();) {
    UChar32 x = d.char32At(i);
    i += U16_LENGTH(x);
    if (u_charType(x) != U_NON_SPACING_MARK) out += static_cast<char32_t>(x);
  }
}

// ---- encoding ----

// The word being built: its normalised bytes and, for every byte, the original range of the
// character it came from.
struct Word {
  std::string bytes;
  std::vector<std::size_t> from;
  std::vector<std::size_t> to;
  std::size_t chars = 0;

  void add(char32_t c, std::size_t orig_from, std::size_t orig_to) {
    uni::append_utf8(bytes, c);
    from.resize(bytes.size(), orig_from);
    to.resize(bytes.size(), orig_to);
    ++chars;
  }
  void clear() {
    bytes.clear();
    from.clear();
    to.clear();
    chars = 0;
  }
};

struct Encoder {
  Encoder(const Tokenizer::Impl& impl, Encoding& encoding) : t(impl), out(encoding) {}

  const Tokenizer::Impl& t;
  Encoding& out;
  std::int32_t word = 0;
  Word w;
  std::u32string norm;
  std::string key;

  void push(std::int64_t id, std::size_t start, std::size_t end, std::int32_t word_index, bool special) {
    out.ids.push_back(id);
    out.starts.push_back(start);
    out.ends.push_back(end);
    out.words.push_back(word_index);
    out.special.push_back(special ? 1 : 0);
  }

  bool lookup(std::size_t start, std::size_t end, std::int64_t& id) {
    std::string_view piece(w.bytes.data() + start, end - start);
    if (start == 0) {
      auto it = t.vocab.find(piece);
      if (it == t.vocab.end()) return false;
      id = it->second;
      return true;
    }
    key.assign(t.prefix);
    key.append(piece);
    auto it = t.vocab.find(std::string_view(key));
    if (it == t.vocab.end()) return false;
    id = it->second;
    return true;
  }

  // WordPiece: longest vocabulary entry first, left to right; a word that cannot be spelled whole
  // is one unknown token.
  void flush() {
    if (w.bytes.empty()) return;
    const std::size_t n = w.bytes.size();
    const std::size_t first = out.ids.size();
    bool bad = w.chars > t.max_chars;
    for (std::size_t start = 0; !bad && start < n;) {
      // nothing longer than the longest entry can match
      std::size_t budget = t.longest - (start > 0 ? std::min(t.longest, t.prefix.size()) : 0);
      std::size_t end = std::min(n, start + budget);
      while (end > start && end < n && (static_cast<unsigned char>(w.bytes[end]) & 0xC0) == 0x80) --end;
      std::int64_t id = 0;
      bool found = false;
      while (end > start) {
        if (lookup(start, end, id)) {
          found = true;
          break;
        }
        do --end;
        while (end > start && (static_cast<unsigned char>(w.bytes[end]) & 0xC0) == 0x80);
      }
      if (!found) {
        bad = true;
        break;
      }
      push(id, w.from[start], w.to[end - 1], word, false);
      start = end;
    }
    if (bad) {
      out.ids.resize(first);
      out.starts.resize(first);
      out.ends.resize(first);
      out.words.resize(first);
      out.special.resize(first);
      push(t.unk, w.from[0], w.to[n - 1], word, false);
    }
    ++word;
    w.clear();
  }

  // One normalised character into the pre-tokeniser: white space ends a word, punctuation is a
  // word of its own.
  void feed(char32_t c, std::size_t from, std::size_t to) {
    if (uni::is_white_space(c)) {
      flush();
    } else if (is_punctuation(c)) {
      flush();
      w.add(c, from, to);
      flush();
    } else {
      w.add(c, from, to);
    }
  }

  // Text without added tokens, [from, to) of the original.
  void plain(std::string_view text, std::size_t from, std::size_t to) {
    for (std::size_t p = from; p < to;) {
      std::size_t len = 1;
      char32_t c = uni::decode_at(text, p, &len);
      const std::size_t end = p + len;
      if (!t.normalize) {
        feed(c, p, end);
        p = end;
        continue;
      }
      if (t.clean_text) {
        if (c == 0 || c == 0xFFFD || is_control(c)) {
          p = end;
          continue;
        }
        if (is_bert_whitespace(c)) c = U' ';
      }
      if (t.chinese && is_chinese(c)) {
        flush();
        feed(c, p, end);
        flush();
        p = end;
        continue;
      }
      if (c < 0x80 && !(t.lowercase && c >= 'A' && c <= 'Z')) {
        feed(c, p, end);  // nothing to change
        p = end;
        continue;
      }
      norm.clear();
      if (t.strip_accents) strip_accents_into(c, norm);
      else norm += c;
      if (t.lowercase) {
        std::u32string lowered;
        for (char32_t x : norm) lower_into(x, lowered);
        norm.swap(lowered);
      }
      for (char32_t x : norm) feed(x, p, end);
      p = end;
    }
    flush();
  }

  // The added token that matches at `at`, longest first, with its extent after stripping.
  const AddedToken* added_at(std::string_view text, std::size_t at, std::size_t& m_from, std::size_t& m_to) const {
    for (const AddedToken& a : t.added) {
      if (text.compare(at, a.content.size(), a.content) != 0) continue;
      std::size_t e = at + a.content.size();
      if (a.single_word) {
        if (at > 0 && is_word_char(uni::decode_before(text, at))) continue;
        if (e < text.size() && is_word_char(uni::decode_at(text, e))) continue;
      }
      m_from = at;
      m_to = e;
      if (a.lstrip) {
        while (m_from > 0) {
          std::size_t b = uni::floor_boundary(text, m_from - 1);
          if (!uni::is_white_space(uni::decode_at(text, b))) break;
          m_from = b;
        }
      }
      if (a.rstrip) {
        std::size_t l = 0;
        while (m_to < text.size() && uni::is_white_space(uni::decode_at(text, m_to, &l))) m_to += l;
      }
      return &a;
    }
    return nullptr;
  }

  void sequence(std::string_view text) {
    std::size_t pos = 0;
    if (!t.added.empty()) {
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (!t.added_first[static_cast<unsigned char>(text[at])]) continue;
        std::size_t m_from = 0, m_to = 0;
        const AddedToken* a = added_at(text, at, m_from, m_to);
        if (a == nullptr) continue;
        // an earlier match may have stripped this far already
        m_from = std::max(m_from, pos);
        plain(text, pos, m_from);
        push(a->id, m_from, m_to, word++, false);
        pos = m_to;
        at = m_to == 0 ? 0 : m_to - 1;
      }
    }
    plain(text, pos, text.size());
  }
};

}  // namespace

kelp::expected<Tokenizer, std::string> Tokenizer::parse(std::string_view json) {
  auto doc = kelp_text::json::parse(json);
  if (!doc) return kelp::make_unexpected(doc.error());
  if (!doc->is_object()) return kelp::make_unexpected(std::string("not a JSON object"));
  const bj::object& root = doc->as_object();
  auto impl = std::make_shared<Impl>();
  if (auto r = read_model(member(root, "model"), *impl); !r) return kelp::make_unexpected(r.error());
  if (auto r = read_normalizer(member(root, "normalizer"), *impl); !r) return kelp::make_unexpected(r.error());
  if (auto r = read_pre_tokenizer(member(root, "pre_tokenizer")); !r) return kelp::make_unexpected(r.error());
  if (auto r = read_post_processor(member(root, "post_processor"), *impl); !r) return kelp::make_unexpected(r.error());
  if (auto r = read_added(member(root, "added_tokens"), *impl); !r) return kelp::make_unexpected(r.error());
  return Tokenizer(std::move(impl));
}

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  Encoding e;
  encode(text, add_special_tokens, e);
  return e;
}

void Tokenizer::encode(std::string_view text, bool add_special_tokens, Encoding& out) const {
  out.ids.clear();
  out.starts.clear();
  out.ends.clear();
  out.words.clear();
  out.special.clear();
  Encoder enc(*impl_, out);
  if (!add_special_tokens || impl_->single.empty()) {
    enc.sequence(text);
    return;
  }
  for (const TemplateItem& item : impl_->single) {
    if (item.sequence) {
      enc.sequence(text);
      continue;
    }
    for (std::int64_t id : item.ids) enc.push(id, 0, 0, -1, true);
  }
}

std::optional<std::int64_t> Tokenizer::token_id(std::string_view token) const {
  if (auto it = impl_->added_ids.find(token); it != impl_->added_ids.end()) return it->second;
  if (auto it = impl_->vocab.find(token); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

}  // namespace kelp_ner
