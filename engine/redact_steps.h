#pragma once
// The steps redact_json and redact_body share: which strings are JSON text, how a number of the
// user's data is scanned, and the batch in which one request's values wait for their numbers.
// Private to the engine.
#include <boost/json.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <algorithm>
#include <vector>

#include "engine/detectors/secret.h"
#include "engine/embedded_json.h"
#include "engine/engine.h"
#include "engine/walk.h"
#include "text/json.h"

namespace kelp_engine {

namespace bj = boost::json;

// Whether a text may be a JSON object or array: its first and last non-blank characters are
// brackets of one kind. Only such texts are offered to the parser.
inline bool json_shaped(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const char open = text[first], close = text[text.find_last_not_of(" \t\r\n")];
  return (open == '{' && close == '}') || (open == '[' && close == ']');
}

// The document a string holds when it is handled as JSON text: what the API marks so, and any
// text that is a whole JSON object or array (most tools answer in JSON). Its strings are then
// handled one by one, unescaped: as they stand, an escape's letter would be glued to the value
// after it ("\n+1 415...") and a value written with "\u" escapes would not be seen at all.
inline std::optional<bj::value> json_text(std::string_view text, StrKind kind) {
  if (kind == StrKind::name || kind == StrKind::number || (kind == StrKind::text && !json_shaped(text))) {
    return std::nullopt;
  }
  auto doc = kelp_text::json::parse(text);
  if (!doc || (kind == StrKind::text && !doc->is_structured())) return std::nullopt;
  return std::move(*doc);
}

// A text with JSON inside it, as its pieces: the text between, and each object or array as its own
// JSON text. None when it holds no such JSON.
inline std::optional<bj::array> json_pieces(std::string_view text, StrKind kind) {
  if (kind == StrKind::name || kind == StrKind::number) return std::nullopt;
  const auto spans = embedded_json(text);
  if (spans.empty()) return std::nullopt;
  bj::array pieces;
  pieces.reserve(2 * spans.size() + 1);
  std::size_t at = 0;
  for (const auto& [from, to] : spans) {
    if (from > at) pieces.emplace_back(bj::string(text.substr(at, from - at)));
    pieces.emplace_back(bj::string(text.substr(from, to - from)));
    at = to;
  }
  if (at < text.size()) pieces.emplace_back(bj::string(text.substr(at)));
  return pieces;
}

// Whether a number of the user's data can hold a value found whole: a built-in detector needs seven
// digits at least (a phone number; cards and national numbers more), so shorter numbers (counts,
// indexes, prices) are scanned only where the user's own rules, or a member name that names a
// secret, could find them.
// The rules' part of it: whether the user's own rules (a regex or a dictionary) could find a value
// in a short number.
inline bool rules_scan_short_numbers(const CompiledRules& rules) {
  return std::any_of(rules.detectors.begin(), rules.detectors.end(), [](const std::unique_ptr<Detector>& d) {
    return d->name() == "regex" || d->name() == "dictionary";
  });
}
// The number's own part: seven digits or more.
inline bool long_enough_to_scan(std::string_view number) {
  return std::count_if(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) >= 7;
}
inline bool number_worth_scanning(const CompiledRules& rules, std::string_view name, std::string_view text) {
  if (long_enough_to_scan(text)) return true;
  if (!name.empty() && detect::secret::names_a_secret(name)) return true;
  return rules_scan_short_numbers(rules);
}

// A number of the user's data is replaced only whole, by its placeholder as a JSON string: a
// value found inside its digits cannot be cut out of a number.
inline std::shared_ptr<const Scanned> whole_token(std::shared_ptr<const Scanned> scanned, std::size_t size) {
  const std::vector<Match>& m = scanned->matches;
  if (m.empty() || (m.size() == 1 && m[0].start == 0 && m[0].end == size)) return scanned;
  auto whole = std::make_shared<Scanned>();
  whole->unsearched = scanned->unsearched;
  return whole;
}

// The work of one redaction pass that waits for its values' numbers: the placeholders the client
// pasted, the new values, and the texts to write once those are numbered. Numbering them all in
// one vault call lets a vault on disk commit them together, and reserves every pasted
// placeholder of the request before a new value can take its number.
struct Batch {
  explicit Batch(Pass& p) : pass(p) {}
  Pass& pass;
  std::vector<std::pair<EntityKind, std::uint64_t>> pasted;  // not reserved yet, in the order met
  std::vector<std::size_t> fresh;                              // pass entries not numbered yet
  std::vector<std::uint32_t> slots;  // the pass entry of every noted match (one request's values
                                     // number far fewer than 2^32)

  // A string still to be written: its matches' entries start at slots[first]; or, for a member
  // name (written at once, and again when its JSON text is read anew), its new text.
  struct Edit {
    bj::string* target;  // a string of the body itself; null inside JSON text
    std::shared_ptr<const Scanned> scanned;
    std::size_t first = 0;
    std::string text;
  };
  std::vector<Edit> edits;
  // JSON text inside a string, in which something was redacted. Holding each parsed until the
  // end would cost several times its size, so its strings are known by their place in the walk
  // (the how-manyeth string the visitor was given) and the text is read anew to be written.
  struct Nested {
    bj::string* target;  // a string of the body itself; null inside other JSON text
    struct Item {
      std::size_t place;
      bool nested;        // `index` is into `nested`, else into `edits`
      std::size_t index;
    };
    std::vector<Item> items;  // by place
    std::size_t visited = 0;  // strings handed to the visitor so far
  };
  std::vector<Nested> nested;
  // A string of the body with JSON inside it, in which something was redacted: its pieces are
  // written as strings of the body are, then joined into it.
  struct Pieces {
    bj::string* target;
    std::unique_ptr<bj::array> pieces;  // held where its strings stay put
  };
  std::vector<Pieces> pieces;
  static constexpr std::size_t kBody = static_cast<std::size_t>(-1);
  std::size_t inside = kBody;  // the JSON text being walked, or kBody

  // Where the string the visitor is given now stands: the JSON text it lies in and its place there.
  std::pair<std::size_t, std::size_t> place() {
    return {inside, inside == kBody ? 0 : nested[inside].visited++};
  }

  // Notes the placeholders and matches of `s`, a scan of `text`, and counts the matches.
  void note(const Scanned& s, std::string_view text, Report& report) {
    for (const auto& [kind, n] : s.tokens) {
      if (pass.reserve_once(kind, n)) pasted.emplace_back(kind, n);
    }
    for (const Match& m : s.matches) {
      const std::string_view value = text.substr(m.start, m.end - m.start);
      std::size_t i;
      if (auto found = pass.find(m.kind, value)) {
        i = *found;
      } else {
        i = pass.add(m.kind, value, std::nullopt);
        fresh.push_back(i);
      }
      ++pass[i].count;
      slots.push_back(static_cast<std::uint32_t>(i));
      report.count(m.kind);
    }
  }

  // `text` into `out` with the matches of `s`, noted from slots[first] on, replaced by their
  // placeholders. Only once numbered.
  void write(std::string_view text, const Scanned& s, std::size_t first, std::string& out) const {
    out.clear();
    out.reserve(text.size() + s.matches.size() * 8);
    std::size_t at = 0;
    for (const Match& m : s.matches) {
      out.append(text.data() + at, m.start - at);
      out += *pass.seen()[slots[first++]].placeholder;
      at = m.end;
    }
    out.append(text.data() + at, text.size() - at);
  }

  // The new text of a string by its edit.
  void apply(const Edit& e, bj::string& target) const {
    if (!e.scanned) {
      target = e.text;
      return;
    }
    // One buffer per thread for the new texts, which are copied into the strings.
    thread_local std::string buffer;
    write(std::string_view(target.data(), target.size()), *e.scanned, e.first, buffer);
    target.assign(buffer.data(), buffer.size());
    if (buffer.capacity() > (std::size_t{1} << 20)) std::string().swap(buffer);  // keep no huge buffer
  }

  // JSON text `n`, read from `source` (its text as the walk met it), with its strings written;
  // over its own text, so that the numbers, escapes and layout the client chose stay as they were.
  kelp::expected<std::string, Error> rewrite(std::size_t n, std::string_view source) const {
    auto doc = json_text(source, StrKind::json);
    if (!doc) return kelp::make_unexpected(Error::internal("JSON text read once could not be read again"));
    const std::vector<Nested::Item>& items = nested[n].items;
    std::size_t place = 0, next = 0;
    auto walked = walk(*doc, user_data(), [&](bj::string& s, StrKind, std::string_view) -> kelp::expected<void, Error> {
      if (next == items.size() || items[next].place != place++) return {};
      const Nested::Item& item = items[next++];
      if (!item.nested) {
        apply(edits[item.index], s);
        return {};
      }
      auto inner = rewrite(item.index, std::string_view(s.data(), s.size()));
      if (!inner) return kelp::make_unexpected(std::move(inner.error()));
      s = *inner;
      return {};
    }, NameClash::fail, Numbers::visit);
    if (!walked) return kelp::make_unexpected(std::move(walked.error()));
    return kelp_text::json::write_over(source, *doc);
  }

  // Every noted string, then each JSON text of the body with the strings inside it. Only once
  // numbered.
  kelp::expected<void, Error> write_all() {
    for (const Edit& e : edits) {
      if (e.target) apply(e, *e.target);
    }
    for (std::size_t n = 0; n < nested.size(); ++n) {
      if (!nested[n].target) continue;
      bj::string& target = *nested[n].target;
      auto text = rewrite(n, std::string_view(target.data(), target.size()));
      if (!text) return kelp::make_unexpected(std::move(text.error()));
      target = *text;
    }
    // A piece may hold JSON the search over the whole string did not find, and be cut into pieces
    // itself, noted after the string it is a piece of: the innermost are joined first, so that
    // what was redacted in them is in the piece when its own string is joined.
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
      std::string joined;
      for (const bj::value& piece : *p->pieces) joined.append(piece.get_string().data(), piece.get_string().size());
      p->target->assign(joined.data(), joined.size());
    }
    return {};
  }
};

}  // namespace kelp_engine
