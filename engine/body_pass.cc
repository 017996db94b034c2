// redact_body: a request body redacted from its bytes. The body is read once into a flat list of
// its values (engine/json_tape.h), walked under the key policy as walk() walks a document, and its
// strings are scanned where they stand (unescaped into a buffer of the pass when they hold
// escapes). What changes is noted as edits at byte ranges; once the batch is numbered, the body is
// copied in runs between the edits and each changed string written as write_over would write it.
// JSON text inside a string is read and walked the same way, one level down, and written back
// over itself. What a string of the body came to is kept in the scan cache as its plan
// (engine/string_plan.h), so that the same string sent again is only counted and written.
#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/json_tape.h"
#include "engine/redact_steps.h"
#include "engine/short_text_map.h"
#include "engine/string_plan.h"
#include "platform/memory_reuse.h"
#include "text/json.h"

namespace kelp_engine {

namespace {

namespace json = kelp_text::json;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::uint32_t kNone32 = static_cast<std::uint32_t>(-1);

bj::value parsed_number(std::string_view token, const bj::storage_ptr& sp) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(token.data(), token.size()), ec, sp);
  return ec ? bj::value(sp) : std::move(v);
}

}  // namespace

class BodyPass {
 public:
  BodyPass(const Engine& engine, const CompiledRules& rules, const ScopeId& scope, Report& report, Batch& batch)
      : engine_(engine), rules_(rules), scope_(scope), report_(report), batch_(batch) {}

  // Walks the body and notes its edits. False when the tape reader was unsure of the body or of
  // JSON text inside it: the document path decides then. `read`: a tape the caller read, walked
  // (and let go of with the walk's own) when it holds the body's very bytes.
  kelp::expected<bool, Error> walk(std::string_view body, const KeyPolicy& policy, JsonTape* read = nullptr) {
    JsonTape& tape = tape_at(0);
    if (read && read->holds(body)) {
      tape = std::move(*read);
    } else if (tape.read(body) != TapeRead::ok) {
      return false;
    }
    texts_.push_back(Text{body, {}});
    auto walked = walk_tape(0, 0, policy);
    if (unsure_ || !walked) {
      // No plan is kept; the scans made meanwhile are, as the parser's way will ask for them.
      for (Recording& r : recordings_) r.replayable = false;
      keep_scans(false);
    }
    let_go_of_walk();
    if (unsure_) return false;
    if (!walked) return kelp::make_unexpected(std::move(walked.error()));
    return true;
  }

  // The body with its edits; only once the batch is numbered.
  void write(std::string& out) {
    // The plans of the strings that go out as they came (most strings hold nothing: they share
    // one empty plan); those of the others are kept as they are written.
    static const auto nothing = std::make_shared<const StringPlan>();
    for (Recording& r : recordings_) {
      if (r.change == kNone && r.replayable) engine_.cache_.put(r.key, r.plan ? std::move(r.plan) : nothing);
    }
    out.reserve(kelp_platform::huge_room(out.size() + room()));
    // Its pages are written next, up to about the body's size; those past it are never touched
    // and cost nothing, huge or not.
    kelp_platform::prefer_huge_pages(out.data() + out.size(), out.capacity() - out.size());
    write_text(0, out);
  }

 private:
  // How the new value of a string is made once the batch is numbered. A body holds thousands,
  // kept until it is written: what the string is comes from its literal or piece then, not from
  // here. Indexes fit 32 bits, as the tape's offsets do.
  struct Change {
    enum class How : std::uint8_t { matches, text, nested, pieces, plan };
    How how = How::matches;
    bool escaped = false;     // matches: the string is written with escapes, to be read again
    std::uint8_t level = 0;   // matches, text: that of the text the string is in (0: the body)
    std::uint32_t recording = kNone32;  // into recordings_, for a string of the body being recorded
    std::uint32_t index = 0;  // matches, plan: where its entries start in batch_.slots; text: into
                              // new_texts_; nested: into texts_; pieces: into parts_
    std::uint32_t end = 0;    // pieces: the end in parts_; plan: into plans_
    // matches, in a literal with escapes: where its matches' places in the literal start in
    // inside_at_ (two for each, start and end)
    std::uint32_t inside_at = kNone32;
    std::shared_ptr<const Scanned> scanned;  // matches
  };
  // A literal of a text to be written anew: a string or member name (with its quotes) or a number.
  struct Edit {
    std::uint32_t start, end;
    std::uint32_t change;
    std::uint32_t length;  // of the string it holds, unescaped
    bool number;           // a number of the user's data, which goes out as a string
    bool escaped;          // the literal holds escapes
    bool as_written;       // its escapes, if any, are as json_escape writes them
    // In JSON text inside a string with escapes: its place in the inside of that string's literal.
    std::uint32_t inside_start = kNone32, inside_end = kNone32;
  };
  // The body, or JSON text inside one of its strings.
  struct Text {
    std::string_view source;
    std::vector<Edit> edits;
    // While it is walked: where the escapes of the literal it was unescaped from stand.
    const json::EscapeMap* escapes = nullptr;
    // Written edit by edit from that literal (write_escaped), `source` not read again.
    bool by_edits = false;
  };
  // A piece of a string of the body with JSON inside it; `change` kNone: as it is.
  struct Part {
    std::string_view text;
    std::size_t change;
  };
  struct Frame {
    std::uint32_t node;
    std::uint32_t child;  // the next member or element
    std::uint32_t left;   // members or elements not handled yet
    std::uint32_t index;  // of the next member
    const KeyPolicy* policy;
    std::size_t base;     // where its members' names and actions start
    std::size_t store;    // names_store_'s size when it was entered
    bool object;
    bool map;
  };
  // A string of the body whose plan was not in the cache: what is found in it is gathered while it
  // is walked, and its plan kept once the body is written.
  struct Recording {
    ScanKey key;
    std::shared_ptr<StringPlan> plan;  // made once something is found
    std::size_t first = 0;       // its first match in batch_.slots
    std::size_t change = kNone;  // what it came to
    // Whether it goes out as its literal with values replaced, whatever their placeholders: no
    // member name or number inside changed (those are written at once), and every literal with
    // a value in it escaped as JSON writing escapes.
    bool replayable = true;
  };
  // What one level of JSON text inside JSON text needs while it is walked, kept for the next.
  struct Level {
    JsonTape tape;
    std::string value;  // the unescaped string being visited
    json::EscapeMap escapes;  // of its literal
    std::vector<Frame> frames;
  };

  // What only the walk needs (the tapes, the per-body scans of short texts, the names of the
  // objects being walked, the pass's index of its values) goes as soon as the walk ends: the
  // vault's new entries and the pass's placeholders, made next, then take its room rather than
  // more, and the document path, where the walk was unsure, starts without it.
  void let_go_of_walk() {
    memo_.release();
    levels_.clear();
    decltype(names_)().swap(names_);
    decltype(actions_)().swap(actions_);
    names_store_.clear();
    decltype(deferred_)().swap(deferred_);
    std::string().swap(deferred_text_);
    gathered_ = StringPlan();
    batch_.pass.forget_index();
  }

  JsonTape& tape_at(std::size_t level) { return level_at(level).tape; }
  Level& level_at(std::size_t level) {
    while (levels_.size() <= level) levels_.push_back(std::make_unique<Level>());
    return *levels_[level];
  }

  std::string_view keep(std::string_view text) { return sources_.emplace_back(text); }

  // The string literal at [start, end) of `tape`, unescaped when it must be, into `buffer`; its
  // escapes noted in `escapes` where given.
  static std::string_view value_of(const JsonTape& tape, std::uint32_t start, std::uint32_t end, bool escaped,
                                   std::string& buffer, json::EscapeMap* escapes = nullptr) {
    const std::string_view inside = tape.bytes(start + 1, end - 1);
    if (!escaped) return inside;
    return (escapes ? json::unescape_into(inside, buffer, *escapes) : json::unescape_into(inside, buffer))
        .value_or(std::string_view());
  }

  // What a policy that reads the object sees of it: its members by their names, strings and
  // numbers as they are, containers empty.
  void sketch(const JsonTape& tape, const Frame& f, bj::object& out) {
    std::string buffer;
    out.reserve(f.left);
    for (std::uint32_t c = f.node + 1, k = 0; k < tape[f.node].count; ++k, c = tape[c].next) {
      const TapeNode& n = tape[c];
      const std::string_view name = names_[f.base + k];
      switch (n.tok) {
        case TapeTok::string:
          out.emplace(name, bj::string(value_of(tape, n.start, n.end, n.escaped, buffer), out.storage()));
          break;
        case TapeTok::number: out.emplace(name, parsed_number(tape.bytes(n.start, n.end), out.storage())); break;
        case TapeTok::literal: {
          const char c0 = tape.text()[n.start];
          out.emplace(name, c0 == 'n' ? bj::value(nullptr) : bj::value(c0 == 't'));
          break;
        }
        case TapeTok::array: out.emplace(name, bj::array(out.storage())); break;
        case TapeTok::object: out.emplace(name, bj::object(out.storage())); break;
      }
    }
  }

  kelp::expected<void, Error> walk_tape(std::size_t level, std::size_t text, const KeyPolicy& policy) {
    Level& lv = level_at(level);
    const JsonTape& tape = lv.tape;
    std::vector<Frame>& frames = lv.frames;
    frames.clear();
    const std::size_t names_base = names_.size();
    const bool body = text == 0;

    auto note = [&](std::uint32_t start, std::uint32_t end, std::size_t change, bool number, bool escaped,
                    bool as_written, std::size_t length) {
      if (change == kNone) return;
      Edit& e = texts_[text].edits.emplace_back(Edit{start, end, static_cast<std::uint32_t>(change),
                                                     static_cast<std::uint32_t>(length), number, escaped, as_written});
      if (const json::EscapeMap* escapes = texts_[text].escapes) {
        e.inside_start = static_cast<std::uint32_t>(escapes->inside_at(start));
        e.inside_end = static_cast<std::uint32_t>(escapes->inside_at(end));
      }
      if (recording_ != kNone && !as_written) recordings_[recording_].replayable = false;
    };
    auto visit_string = [&](std::uint32_t i, StrKind kind, std::string_view name) -> kelp::expected<void, Error> {
      const TapeNode& n = tape[i];
      const std::string_view inside = tape.bytes(n.start + 1, n.end - 1);
      std::size_t recorded = kNone;  // this string's recording, if it is one
      if (body && planned(kind, name, inside)) {
        const auto key =
            scan_key(rules_.generation, inside, kind == StrKind::json ? KeyOf::body_json : KeyOf::body_text);
        if (key) {
          if (auto plan = engine_.cache_.get_plan(*key)) {
            replay(std::move(plan), n.start, n.end, n.escaped);
            return {};
          }
          recordings_.push_back(Recording{*key, nullptr, batch_.slots.size()});
          recording_ = recorded = recordings_.size() - 1;
          whole_ = n.as_written;
        }
      }
      const std::string_view value = value_of(tape, n.start, n.end, n.escaped, lv.value, &lv.escapes);
      const json::EscapeMap* escapes = n.escaped && lv.escapes.whole ? &lv.escapes : nullptr;
      auto change = visit(level, value, inside, n.escaped, escapes, kind, name, body);
      if (!change) return kelp::make_unexpected(std::move(change.error()));
      note(n.start, n.end, *change, false, n.escaped, n.as_written, value.size());
      if (recorded != kNone) {
        recording_ = kNone;
        gathered(recordings_[recorded]);
        keep_scans(recordings_[recorded].replayable);
        recordings_[recorded].change = *change;
        if (*change != kNone) changes_[*change].recording = static_cast<std::uint32_t>(recorded);
      }
      return {};
    };

    // As walk()'s enter: a string visited, a number of the user's data visited as its text, a
    // container entered (an object's names visited first where they are data).
    auto enter = [&](std::uint32_t i, const KeyPolicy* p, std::string_view name, bool map,
                     bool data) -> kelp::expected<void, Error> {
      const TapeNode& n = tape[i];
      switch (n.tok) {
        case TapeTok::string: return visit_string(i, StrKind::text, name);
        case TapeTok::literal: return {};
        case TapeTok::number: {
          if (!data) return {};
          NumberBuffer buffer;
          const std::string_view number = number_token_text(tape.bytes(n.start, n.end), buffer);
          // Most numbers are not: visit() would ask the same first.
          if (!number_worth_scanning(name, number)) return {};
          auto change = visit(level, number, number, false, nullptr, StrKind::number, name, body);
          if (!change) return kelp::make_unexpected(std::move(change.error()));
          note(n.start, n.end, *change, true, false, true, 0);
          return {};
        }
        case TapeTok::array:
          frames.push_back(Frame{i, i + 1, n.count, 0, p, names_.size(), names_store_.size(), false, false});
          return {};
        case TapeTok::object: break;
      }
      const std::size_t base = names_.size();
      const std::size_t store = names_store_.size();
      for (std::uint32_t c = i + 1, k = 0; k < n.count; ++k, c = tape[c].next) {
        const TapeNode& m = tape[c];
        const std::string_view inside = tape.bytes(m.key_start + 1, m.key_end - 1);
        if (!m.key_escaped) {
          names_.push_back(inside);
        } else {
          std::string& name_text = names_store_.emplace_back();
          json_unescape(inside, name_text);
          names_.push_back(name_text);
        }
      }
      if (map || p->names_are_data()) {
        bool renamed = false;
        for (std::uint32_t c = i + 1, k = 0; k < n.count; ++k, c = tape[c].next) {
          const TapeNode& m = tape[c];
          auto change = visit(level, names_[base + k], tape.bytes(m.key_start + 1, m.key_end - 1), m.key_escaped,
                              nullptr, StrKind::name, {}, body);
          if (!change) return kelp::make_unexpected(std::move(change.error()));
          if (*change == kNone) continue;
          const std::string& now = new_texts_[changes_[*change].index];
          if (now == names_[base + k]) continue;
          const std::size_t length = names_[base + k].size();
          names_[base + k] = names_store_.emplace_back(now);
          renamed = true;
          note(m.key_start, m.key_end, *change, false, m.key_escaped, m.key_as_written, length);
        }
        if (renamed) {
          std::vector<std::string_view> sorted(names_.begin() + static_cast<std::ptrdiff_t>(base), names_.end());
          std::sort(sorted.begin(), sorted.end());
          if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            return kelp::make_unexpected(Error::member_names());
          }
        }
      }
      Frame f{i, i + 1, n.count, 0, p, base, store, true, map};
      actions_.resize(names_.size());
      if (map || p == user_data_) {  // the user's own data walks every member, as a map does
        std::fill(actions_.begin() + static_cast<std::ptrdiff_t>(base), actions_.end(), KeyAction::walk);
      } else if (!p->reads_object()) {
        static const bj::object empty;
        for (std::size_t k = 0; k < n.count; ++k) actions_[base + k] = p->action(empty, names_[base + k]);
      } else {
        unsigned char room[4096];
        bj::monotonic_resource mr(room, sizeof room);
        bj::object object(&mr);
        sketch(tape, f, object);
        for (std::size_t k = 0; k < n.count; ++k) actions_[base + k] = p->action(object, names_[base + k]);
      }
      frames.push_back(f);
      return {};
    };

    if (auto r = enter(0, &policy, {}, false, policy.names_are_data()); !r) return r;
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.left == 0) {
        names_.resize(f.base);
        actions_.resize(f.base);
        names_store_.resize(f.store);
        frames.pop_back();
        continue;
      }
      const std::uint32_t c = f.child;
      f.child = tape[c].next;
      --f.left;
      const KeyPolicy* p = f.policy;  // `f` may move when a frame is pushed
      if (!f.object) {
        if (auto r = enter(c, p, {}, false, p->names_are_data()); !r) return r;
        continue;
      }
      const std::size_t k = f.base + f.index++;
      const std::string_view name = names_[k];
      const bool data = f.map || p->names_are_data();
      switch (actions_[k]) {
        case KeyAction::skip: break;
        case KeyAction::walk:
          if (auto r = enter(c, p, name, false, data); !r) return r;
          break;
        case KeyAction::walk_all:
          if (auto r = enter(c, &user_data(), name, false, true); !r) return r;
          break;
        case KeyAction::json:
          if (tape[c].tok == TapeTok::string) {
            if (auto r = visit_string(c, StrKind::json, name); !r) return r;
          } else if (auto r = enter(c, &user_data(), name, false, true); !r) {
            return r;
          }
          break;
        case KeyAction::map:
          if (auto r = enter(c, p, name, tape[c].tok == TapeTok::object, data); !r) return r;
          break;
      }
    }
    names_.resize(names_base);
    actions_.resize(names_base);
    return {};
  }

  // One string as redact_json's visitor handles it: JSON text walked one level down, a string of
  // the body with JSON inside it taken piece by piece, anything else scanned (a member's value as
  // the value of its name) and its matches noted. The change to write, or kNone. `inside`,
  // `escaped`: the string as it stands in its text, to read it again when it is written;
  // `escapes`: where the escapes of `inside` stand, if known. `body`: a string of the body itself
  // (or a piece of one) rather than of JSON text inside it.
  kelp::expected<std::size_t, Error> visit(std::size_t level, std::string_view value, std::string_view inside,
                                           bool escaped, const json::EscapeMap* escapes, StrKind kind,
                                           std::string_view name, bool body) {
    const bool whole = std::exchange(whole_, false);
    if (kind != StrKind::name && kind != StrKind::number && (kind != StrKind::text || json_shaped(value))) {
      JsonTape& tape = tape_at(level + 1);
      const TapeRead read = tape.read(value);
      if (read == TapeRead::unsure) {
        unsure_ = true;
        return kelp::make_unexpected(Error::internal("left to the parser"));
      }
      const TapeTok root = read == TapeRead::ok ? tape[0].tok : TapeTok::literal;
      if (read == TapeRead::ok && (kind != StrKind::text || root == TapeTok::object || root == TapeTok::array)) {
        const std::size_t texts = texts_.size(), before = report_.redacted;
        // `value` stands until this text is walked; once numbered, the text is read again from
        // its literal (write_edit), so a value unescaped into a buffer of the pass is not kept.
        texts_.push_back(Text{value, {}, escaped ? escapes : nullptr});
        auto walked = walk_tape(level + 1, texts, user_data());
        texts_[texts].escapes = nullptr;  // they stand for the next string
        if (!walked) return kelp::make_unexpected(std::move(walked.error()));
        if (report_.redacted == before) {
          texts_.resize(texts);
          return kNone;
        }
        Change c;
        c.how = Change::How::nested;
        c.index = static_cast<std::uint32_t>(texts);
        return push(std::move(c));
      }
    }
    if (body && kind != StrKind::name && kind != StrKind::number) {
      const auto spans = embedded_json(value);
      if (!spans.empty()) {
        const std::size_t sources = sources_.size(), before = report_.redacted;
        const std::string_view text = value.data() == inside.data() ? value : keep(value);
        std::vector<Part> parts;
        parts.reserve(2 * spans.size() + 1);
        std::size_t at = 0;
        for (const auto& [from, to] : spans) {
          if (from > at) parts.push_back(Part{text.substr(at, from - at), kNone});
          parts.push_back(Part{text.substr(from, to - from), kNone});
          at = to;
        }
        if (at < text.size()) parts.push_back(Part{text.substr(at), kNone});
        for (Part& part : parts) {
          auto change = visit(level, part.text, part.text, false, nullptr, StrKind::text, name, true);
          if (!change) return kelp::make_unexpected(std::move(change.error()));
          part.change = *change;
        }
        if (report_.redacted == before) {
          sources_.resize(sources);
          return kNone;
        }
        Change c;
        c.how = Change::How::pieces;
        c.index = static_cast<std::uint32_t>(parts_.size());
        parts_.insert(parts_.end(), parts.begin(), parts.end());
        c.end = static_cast<std::uint32_t>(parts_.size());
        return push(std::move(c));
      }
    }
    if (kind == StrKind::number && !number_worth_scanning(name, value)) return kNone;
    // A member whose name names a secret is scanned with its name; any other, as its text alone.
    const bool secret_name = !name.empty() && names_a_secret(name);
    // Short texts recur within a body (the member names and small values of the JSON that tools
    // answer with, row after row) and are too short for the scan cache: each is scanned once per
    // body.
    const bool memo = value.size() < kMinCachedText && kind != StrKind::number && !secret_name;
    kelp::expected<std::shared_ptr<const Scanned>, Error> scanned;
    if (const auto* known = memo ? memo_.find(value) : nullptr) {
      scanned = *known;
    } else {
      // A string of the body scanned whole is kept as its plan, in place of its scan, where its
      // plan can be kept; so are the texts inside it, whose scans are kept only if its plan may
      // not be (keep_scans).
      const bool defer = recording_ != kNone && !whole && value.size() >= kMinCachedText &&
                         engine_.cache_.budget() != 0 && !secret_name;
      // Every text scanned here was read whole by the tape, which takes only valid UTF-8 (escapes
      // too: a surrogate alone is left to the parser), or is a piece of one cut at ASCII bytes.
      scanned = engine_.scanned_as(rules_, secret_name ? name : std::string_view(), value, !whole && !defer,
                                   Engine::Utf8::valid);
      if (scanned && defer) {
        deferred_.push_back(Deferred{deferred_text_.size(), value.size(), *scanned});
        deferred_text_.append(value);
      }
      if (!scanned) return kelp::make_unexpected(std::move(scanned.error()));
      if (memo) memo_.insert(value, *scanned);
    }
    if (kind == StrKind::number) scanned = whole_token(std::move(*scanned), value.size());
    const Scanned& s = **scanned;
    report_.unsearched += s.unsearched;
    const std::size_t first = batch_.slots.size();
    batch_.note(s, value, report_);
    if (recording_ != kNone) record(s, value);
    if (s.matches.empty()) return kNone;
    Change c;
    c.level = static_cast<std::uint8_t>(std::min<std::size_t>(level, 255));
    if (kind == StrKind::name || kind == StrKind::number) {
      // As the walk renames a member at once, these are numbered and written at once, with every
      // value met before them.
      if (auto r = engine_.number(rules_, scope_, batch_); !r) return kelp::make_unexpected(std::move(r.error()));
      if (recording_ != kNone) recordings_[recording_].replayable = false;
      c.how = Change::How::text;
      c.index = static_cast<std::uint32_t>(new_texts_.size());
      put_matches(value, s, first, 0, new_texts_.emplace_back());
      return push(std::move(c));
    }
    c.how = Change::How::matches;
    c.escaped = escaped;
    if (escaped && escapes) {
      c.inside_at = static_cast<std::uint32_t>(inside_at_.size());
      for (const Match& m : s.matches) {
        inside_at_.push_back(static_cast<std::uint32_t>(escapes->inside_at(m.start)));
        inside_at_.push_back(static_cast<std::uint32_t>(escapes->inside_at(m.end)));
      }
    }
    c.scanned = std::move(*scanned);
    c.index = static_cast<std::uint32_t>(first);
    return push(std::move(c));
  }

  // As number_worth_scanning, with the rules' answer worked out once and each member name's kept
  // (names_a_secret below): the numbers of a body stand in rows of the same few members.
  bool number_worth_scanning(std::string_view name, std::string_view number) {
    if (long_enough_to_scan(number)) return true;
    if (!short_numbers_) short_numbers_ = rules_scan_short_numbers(rules_);
    if (*short_numbers_) return true;
    return !name.empty() && names_a_secret(name);
  }

  // detect::secret::names_a_secret, kept for each member name met: a body names the same few
  // members row after row, and each of their strings and numbers asks.
  bool names_a_secret(std::string_view name) {
    if (const bool* known = short_secret_names_.find(name)) return *known;
    if (name.size() > Short<bool>::kMaxKey) {
      if (const auto it = secret_names_.find(name); it != secret_names_.end()) return it->second;
    }
    const bool secret = detect::secret::names_a_secret(name);
    const bool room = short_secret_names_.size() + secret_names_.size() < kMaxSecretNames;
    if (room && !short_secret_names_.insert(name, secret)) secret_names_.emplace(name, secret);
    return secret;
  }
  static constexpr std::size_t kMaxSecretNames = 1024;  // a body of made-up names costs no more room

  std::size_t push(Change c) {
    changes_.push_back(std::move(c));
    return changes_.size() - 1;
  }

  // Whether a string of the body is looked up as a plan: what is done with it depends on its
  // bytes and the rules alone. A member whose name names a secret is scanned with its name.
  // Making a plan writes its string once more, with markers, beside the body being written: a
  // string longer than this is left to the scan cache, so that a pasted document of some MiB
  // does not cost its size again. Chat turns are far shorter.
  static constexpr std::size_t kMaxPlannedText = 64 * 1024;

  bool planned(StrKind kind, std::string_view name, std::string_view inside) {
    return (kind == StrKind::text || kind == StrKind::json) && inside.size() >= kMinCachedText &&
           inside.size() <= kMaxPlannedText &&
           engine_.cache_.budget() != 0 && (name.empty() || !names_a_secret(name));
  }

  // A string of the body met before: what was found in it counted and noted as it was then, and
  // its literal written from the plan.
  void replay(std::shared_ptr<const StringPlan> plan, std::uint32_t start, std::uint32_t end, bool escaped) {
    const std::size_t first = batch_.slots.size();
    batch_.note(plan->found, plan->values, report_);
    report_.unsearched += plan->found.unsearched;
    if (plan->holes.empty()) return;
    Change c;
    c.how = Change::How::plan;
    c.index = static_cast<std::uint32_t>(first);
    c.end = static_cast<std::uint32_t>(plans_.size());
    plans_.push_back(std::move(plan));
    texts_[0].edits.push_back(Edit{start, end, static_cast<std::uint32_t>(push(std::move(c))), 0, false, escaped, true});
  }

  // What was found in `value`, a string inside the string being recorded, added to its plan.
  // Gathered in room kept for the pass, and copied into the plan at its size once the string is
  // walked: the cache holds thousands of plans.
  void record(const Scanned& s, std::string_view value) {
    StringPlan& plan = gathered_;
    plan.found.unsearched += s.unsearched;
    plan.found.tokens.insert(plan.found.tokens.end(), s.tokens.begin(), s.tokens.end());
    for (const Match& m : s.matches) {
      const std::size_t at = plan.values.size();
      plan.values.append(value.data() + m.start, m.end - m.start);
      plan.found.matches.push_back(Match{m.source, m.kind, at, plan.values.size()});
    }
  }

  // What was gathered for recording `r`, now walked, made its plan.
  void gathered(Recording& r) {
    StringPlan& g = gathered_;
    if (!g.found.matches.empty() || !g.found.tokens.empty() || g.found.unsearched != 0) {
      auto plan = std::make_shared<StringPlan>();
      plan->found.matches.assign(g.found.matches.begin(), g.found.matches.end());
      plan->found.tokens.assign(g.found.tokens.begin(), g.found.tokens.end());
      plan->found.unsearched = g.found.unsearched;
      plan->values.assign(g.values);
      r.plan = std::move(plan);
    }
    g.found.matches.clear();
    g.found.tokens.clear();
    g.found.unsearched = 0;
    g.values.clear();
  }

  // The placeholder of match `slot` of batch_.slots, once the batch is numbered.
  const std::string& placeholder_of(std::size_t slot) const { return *batch_.pass.seen()[batch_.slots[slot]].placeholder; }

  // The placeholder of match `slot` of batch_.slots, escaped as the inside of a string; as a
  // marker while a plan is made (`escapes`: the times it is escaped in all, once here and once
  // more for each level of JSON text it is inside).
  void put_escaped_placeholder(std::size_t slot, std::size_t escapes, std::string& out) const {
    if (marking_) {
      append_marker(slot - marking_->first, escapes, out);
    } else {
      kelp_text::json::json_escape(placeholder_of(slot), out);
    }
  }

  // `value` with its matches, noted from batch_.slots[first] on, replaced by their placeholders,
  // which are escaped `escapes` times further on.
  void put_matches(std::string_view value, const Scanned& s, std::size_t first, std::size_t escapes,
                   std::string& out) const {
    std::size_t at = 0;
    for (const Match& m : s.matches) {
      out.append(value.data() + at, m.start - at);
      if (marking_) {
        append_marker(first - marking_->first, escapes, out);
      } else {
        out += placeholder_of(first);
      }
      ++first;
      at = m.end;
    }
    out.append(value.data() + at, value.size() - at);
  }

  // Room for the written body, taken once: a body grown past its room would be copied whole into
  // a buffer of twice the size, and room never written costs no memory. The body's bytes and
  // every new text whole, nothing counted off for the values they replace (rewriting a string
  // never makes what stays of it longer: the writer's escapes are the shortest): a placeholder of
  // plain characters as it is, at any level, and otherwise, as a changed name or number with its
  // quotes, escaped at most six-fold and then doubled by each level of JSON text around it; and
  // the margin json_escape asks for before it appends a string, an eighth of the longest.
  std::size_t room() const {
    static constexpr std::size_t kLevels = 20;  // past that, room for what such nesting could add is not taken
    const auto plain = kelp_text::json::escapes_to_itself;
    auto escaped = [](std::size_t size, std::size_t level) {
      return (6 * size + 2) << std::min(level, kLevels);
    };
    // Placeholders are most often all plain: then each value adds its placeholder's length for
    // every time it was met, at whatever level, and the matches need not be gone over one by one.
    std::size_t added = 0;
    bool all_plain = true;
    for (const Seen& seen : batch_.pass.seen()) {
      if (!seen.placeholder) continue;
      if (!plain(*seen.placeholder)) {
        all_plain = false;
        break;
      }
      added += seen.count * seen.placeholder->size();
    }
    if (!all_plain) added = 0;
    for (const Change& c : changes_) {
      if (c.how == Change::How::text) {
        added += escaped(new_texts_[c.index].size(), c.level);
      } else if (c.how == Change::How::matches && !all_plain) {
        for (std::size_t k = 0; k < c.scanned->matches.size(); ++k) {
          const std::string& placeholder = placeholder_of(c.index + k);
          added += plain(placeholder) ? placeholder.size() : escaped(placeholder.size(), c.level);
        }
      } else if (c.how == Change::How::plan && !all_plain) {
        // A hole's placeholder is escaped once for the string and once more for each level of
        // JSON text it is in.
        for (const StringPlan::Hole& h : plans_[c.end]->holes) {
          const std::string& placeholder = placeholder_of(c.index + h.match);
          added += plain(placeholder) ? placeholder.size()
                                      : escaped(placeholder.size(), std::max<std::size_t>(h.escapes, 1) - 1);
        }
      }
    }
    std::size_t longest = 0;
    for (const Text& t : texts_) {
      for (const Edit& e : t.edits) longest = std::max<std::size_t>(longest, e.end - e.start);
    }
    return texts_[0].source.size() + added + (longest + added) / 8 + 16;
  }

  std::string& scratch(std::size_t depth) {
    while (scratch_.size() <= depth) scratch_.emplace_back();
    return scratch_[depth];
  }

  // The new value of change `i`, unescaped, appended to `out`: `inside`, the string it was made
  // for as it stands now (the inside of its literal, or its piece); `depth`, that of the text it
  // is in.
  void write_value(std::size_t i, std::string_view inside, std::string& out, std::size_t depth) {
    Change& c = changes_[i];
    switch (c.how) {
      case Change::How::matches: {
        std::string_view value = inside;
        if (c.escaped) {
          value = kelp_text::json::unescape_into(inside, scratch(4 * depth + 1)).value_or(std::string_view());
        }
        put_matches(value, *c.scanned, c.index, depth + 1, out);
        written(c);
        return;
      }
      case Change::How::text: out += new_texts_[c.index]; return;
      case Change::How::plan: return;  // written by write_edit
      case Change::How::nested: write_text(c.index, out, depth + 1); return;
      case Change::How::pieces:
        for (std::size_t p = c.index; p < c.end; ++p) {
          if (parts_[p].change == kNone) {
            out += parts_[p].text;
          } else {
            write_value(parts_[p].change, parts_[p].text, out, depth);
          }
        }
        return;
    }
  }

  // A string with its matches replaced, or holding JSON text with edits, written from its literal:
  // the runs between the changes copied as they stand, where that gives what writing it anew
  // would (a run that reads as before is then also written as before). False, writing nothing,
  // where it would not. `holes`: where a string of the body (depth 0) holding values alone is
  // written, each value's place in its literal is noted there as its plan's hole.
  bool copy_runs(const Edit& e, std::string_view inside, std::string& out, std::size_t depth,
                 std::vector<StringPlan::Hole>* holes = nullptr) {
    const Change& c = changes_[e.change];
    if (c.how == Change::How::nested) {
      if (!e.as_written) return false;
      out.push_back('"');
      write_escaped(c.index, inside, e.escaped, out, depth + 1);
      out.push_back('"');
      return true;
    }
    if (c.how != Change::How::matches) return false;
    std::size_t removed = 0, added = 0, first = c.index;
    for (const Match& m : c.scanned->matches) {
      removed += m.end - m.start;
      added += placeholder_of(first++).size();
    }
    if (added == removed) return false;
    if (!e.as_written) return false;
    out.push_back('"');
    std::size_t at = 0, done = 0;  // in the inside of the literal, and in the unescaped text
    first = c.index;
    const std::uint32_t* places = c.inside_at != kNone32 ? &inside_at_[c.inside_at] : nullptr;
    for (const Match& m : c.scanned->matches) {
      std::size_t value_at;
      if (places) {
        value_at = *places++;
        out.append(inside.data() + at, value_at - at);
        at = *places++;
      } else {
        const std::size_t run = c.escaped ? json::escaped_length(inside, at, m.start - done) : m.start - done;
        out.append(inside.data() + at, run);
        value_at = at += run;
        at += c.escaped ? json::escaped_length(inside, at, m.end - m.start) : m.end - m.start;
      }
      done = m.end;
      if (holes) {
        holes->push_back(StringPlan::Hole{static_cast<std::uint32_t>(1 + value_at), static_cast<std::uint32_t>(1 + at),
                                          static_cast<std::uint32_t>(first - c.index),
                                          static_cast<std::uint32_t>(depth + 1)});
      }
      put_escaped_placeholder(first++, depth + 1, out);
    }
    out.append(inside.data() + at, inside.size() - at);
    out.push_back('"');
    written(changes_[e.change]);
    return true;
  }

  // Each change is written once: the scan of a string written is let go then, as the written
  // body grows (the scan cache holds those of strings that have no plan).
  static void written(Change& c) { c.scanned.reset(); }

  // Text `t` with its edits, appended to `out`: what write_over writes over it. `depth`: 0 for the
  // body, one more for each level of JSON text inside a string.
  void write_text(std::size_t t, std::string& out, std::size_t depth = 0) {
    Text& text = texts_[t];
    std::sort(text.edits.begin(), text.edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    std::size_t at = 0;
    for (const Edit& e : text.edits) {
      out.append(text.source.data() + at, e.start - at);
      at = e.end;
      if (const std::uint32_t recording = changes_[e.change].recording;
          recording != kNone32 && recordings_[recording].replayable) {
        write_recorded(text, e, recordings_[recording], out);
      } else {
        write_edit(text, e, out, depth);
      }
    }
    out.append(text.source.data() + at, text.source.size() - at);
  }

  // A string of the body written for the first time with its plan in the making: with markers
  // for its placeholders, which are then put in and their places noted; the plan is kept when
  // the string is its literal with values replaced.
  void write_recorded(const Text& text, const Edit& e, Recording& r, std::string& out) {
    if (!r.plan) r.plan = std::make_shared<StringPlan>();
    if (write_holes(text, e, r, out)) {
      engine_.cache_.put(r.key, std::shared_ptr<const StringPlan>(std::move(r.plan)));
      return;
    }
    marked_.clear();
    marking_ = &r;
    write_edit(text, e, marked_, 0);
    marking_ = nullptr;
    const std::string_view literal = text.source.substr(e.start, e.end - e.start);
    auto placeholder = [&](std::size_t i) -> std::string_view {
      return placeholder_of(r.first + i);
    };
    if (resolve(literal, marked_, placeholder, *r.plan, out)) {
      engine_.cache_.put(r.key, std::shared_ptr<const StringPlan>(std::move(r.plan)));
    } else {
      r.replayable = false;
    }
  }

  // A string of the body recorded whose values are its one change (most are), written by copying
  // its runs with each value's hole noted in its plan as it is written: the plan that writing it
  // with markers and reading them back gives, for a literal escaped as JSON writing escapes holds
  // each value as its escaped bytes. False, writing nothing, for any other string.
  bool write_holes(const Text& text, const Edit& e, Recording& r, std::string& out) {
    const Change& c = changes_[e.change];
    if (e.number || c.how != Change::How::matches || c.index != r.first ||
        c.scanned->matches.size() != r.plan->found.matches.size()) {
      return false;
    }
    const std::string_view literal = text.source.substr(e.start, e.end - e.start);
    r.plan->holes.clear();
    r.plan->holes.reserve(c.scanned->matches.size());
    if (copy_runs(e, literal.substr(1, literal.size() - 2), out, 0, &r.plan->holes)) return true;
    r.plan->holes.clear();
    return false;
  }

  // The scans made inside the string just recorded, kept in the cache when its plan may not be
  // (a plan that turns out wrong when the string is written, which it never should, leaves them
  // out).
  void keep_scans(bool replayable) {
    if (!replayable) {
      for (Deferred& d : deferred_) {
        const auto key = scan_key(rules_.generation, std::string_view(deferred_text_).substr(d.at, d.size));
        if (key) engine_.cache_.put(*key, std::move(d.scanned));
      }
    }
    deferred_.clear();
    deferred_text_.clear();
  }

  // JSON text `t` with its edits, escaped as the inside of the string literal it came from, whose
  // inside is `raw` (escaped as json_escape writes, when `escaped`): runs of `raw` are copied as
  // they stand and only what the edits write is escaped anew.
  void write_escaped(std::size_t t, std::string_view raw, bool escaped, std::string& out, std::size_t depth) {
    Text& text = texts_[t];
    std::sort(text.edits.begin(), text.edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    std::size_t at = 0, raw_at = 0;
    auto raw_of = [&](std::size_t n) { return escaped ? json::escaped_length(raw, raw_at, n) : n; };
    for (const Edit& e : text.edits) {
      if (escaped && e.inside_start != kNone32) {
        out.append(raw.data() + raw_at, e.inside_start - raw_at);
        raw_at = e.inside_end;
      } else {
        const std::size_t run = raw_of(e.start - at);
        out.append(raw.data() + raw_at, run);
        raw_at += run;
        raw_at += raw_of(e.end - e.start);
      }
      at = e.end;
      std::string& piece = scratch(4 * depth + 3);
      piece.clear();
      if (text.by_edits) {
        // The text was not unescaped again (write_edit): the literal of this edit is read alone
        // from its escaped bytes, which hold it whole.
        std::string& alone = source_at(depth);
        const std::string_view literal =
            json::unescape_into(raw.substr(e.inside_start, e.inside_end - e.inside_start), alone)
                .value_or(std::string_view());
        Edit moved = e;
        moved.start = 0;
        moved.end = static_cast<std::uint32_t>(literal.size());
        write_edit(Text{literal, {}}, moved, piece, depth);
      } else {
        write_edit(text, e, piece, depth);
      }
      kelp_text::json::json_escape(piece, out);
    }
    out.append(raw.data() + raw_at, raw.size() - raw_at);
  }

  // The buffer JSON text at `depth` is unescaped into again to be written.
  std::string& source_at(std::size_t depth) {
    while (sources_at_.size() <= depth) sources_at_.emplace_back();
    return sources_at_[depth];
  }

  // Whether JSON text `t`, inside a string with escapes escaped as json_escape writes them, is
  // written from its literal edit by edit (write_escaped): every edit knows its place there. The
  // text is then not unescaped again whole.
  bool written_by_edits(std::size_t t) const {
    const std::vector<Edit>& edits = texts_[t].edits;
    return std::all_of(edits.begin(), edits.end(), [](const Edit& e) { return e.inside_start != kNone32; });
  }

  // One edit of `text` (a text at `depth`) written to `out`.
  void write_edit(const Text& text, const Edit& e, std::string& out, std::size_t depth) {
    const std::string_view literal = text.source.substr(e.start, e.end - e.start);
    if (const Change& c = changes_[e.change]; c.how == Change::How::plan) {
      fill(literal, *plans_[c.end], [&](std::size_t i) -> std::string_view {
        return placeholder_of(c.index + i);
      }, out);
      return;
    }
    const std::string_view inside = literal.substr(1, literal.size() - 2);
    // What the change read at this literal is read again from it as it stands now: JSON text
    // inside a string was walked from a buffer of the pass that has been used again since.
    if (const Change& c = changes_[e.change]; c.how == Change::How::nested) {
      // The JSON text inside this literal, as it was walked: the literal's inside, unescaped into
      // the buffer of its depth when it holds escapes.
      if (!e.escaped) {
        texts_[c.index].source = inside;
      } else if (!e.number && e.as_written && written_by_edits(c.index)) {
        texts_[c.index].by_edits = true;
      } else {
        texts_[c.index].source = json::unescape_into(inside, source_at(depth + 1)).value_or(std::string_view());
      }
    }
    if (!e.number && copy_runs(e, inside, out, depth)) return;
    std::string& now = scratch(4 * depth);
    now.clear();
    write_value(e.change, inside, now, depth);
    if (e.number) {
      kelp_text::json::write_string(now, out);
      return;
    }
    // A string that reads as it did keeps its bytes, escapes and all.
    bool same = false;
    if (now.size() != e.length) {
      same = false;
    } else if (!e.escaped) {
      same = inside == now;
    } else {
      const auto was = kelp_text::json::unescape_into(inside, scratch(4 * depth + 2));
      same = was && *was == now;
    }
    if (same) {
      out += literal;
    } else {
      kelp_text::json::write_string(now, out);
    }
  }

  const Engine& engine_;
  const KeyPolicy* const user_data_ = &user_data();
  const CompiledRules& rules_;
  const ScopeId& scope_;
  Report& report_;
  Batch& batch_;
  bool unsure_ = false;
  std::optional<bool> short_numbers_;  // rules_scan_short_numbers, once asked
  std::deque<Recording> recordings_;  // a deque: a large body has thousands
  // A scan made inside the string of the body being recorded, not kept yet; its text is in
  // deferred_text_.
  struct Deferred {
    std::size_t at, size;
    std::shared_ptr<const Scanned> scanned;
  };
  std::vector<Deferred> deferred_;
  std::string deferred_text_;
  StringPlan gathered_;  // for the one being walked
  std::size_t recording_ = kNone;          // the string of the body being walked, if recorded
  // visit() is given that string itself, escaped as json_escape writes (else its plan may not
  // be kept, and its scan is)
  bool whole_ = false;
  const Recording* marking_ = nullptr;     // the one being written with markers
  std::string marked_;
  std::vector<std::unique_ptr<Level>> levels_;
  std::deque<Text> texts_;
  std::deque<std::string> sources_;     // JSON text read from buffers of the pass
  std::deque<std::string> sources_at_;  // JSON text unescaped again to be written, by depth
  std::vector<Change> changes_;
  std::vector<std::uint32_t> inside_at_;  // the places of matches in literals with escapes
  std::vector<std::shared_ptr<const StringPlan>> plans_;  // of the strings replayed
  std::deque<std::string> new_texts_;  // of the names and numbers changed
  std::vector<Part> parts_;
  std::vector<std::string_view> names_;  // of the objects being walked, by frame
  std::vector<KeyAction> actions_;       // likewise
  std::deque<std::string> names_store_;  // names that are not as the body writes them
  std::deque<std::string> scratch_;
  // The texts these maps hold are short (below kMinCachedText, or member names): hashed from two
  // words that cover them, multiplied out, where the library's hash went over them in a loop.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      const std::size_t n = text.size();
      if (n > 16) return std::hash<std::string_view>()(text);
      const auto [a, b] = text_words(text);
      const unsigned __int128 m = static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ULL) *
                                  (b ^ 0xC2B2AE3D27D4EB4FULL ^ (std::uint64_t{n} << 56));
      return static_cast<std::size_t>(static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64));
    }
  };
  template <class V>
  using Short = ShortTextMap<V, TextHash>;
  // Keyed by copies: the text a key was read from may be let go before the pass ends.
  static_assert(kMinCachedText - 1 <= Short<int>::kMaxKey, "the memo holds every text too short for the cache");
  Short<std::shared_ptr<const Scanned>> memo_;
  Short<bool> short_secret_names_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> secret_names_;  // the longer ones
};

kelp::expected<RedactedBody, BodyError> Engine::redact_body(const ScopeId& scope, std::string_view body,
                                                            const KeyPolicy& policy) const {
  return redact_body(scope, body, policy, JsonTape());
}

kelp::expected<RedactedBody, BodyError> Engine::redact_body(const ScopeId& scope, std::string_view body,
                                                            const KeyPolicy& policy, JsonTape&& read) const {
  const auto rules = this->rules();
  RedactedBody out;
  Pass pass;
  Batch batch(pass);
  BodyPass road(*this, *rules, scope, out.report, batch);
  auto walked = road.walk(body, policy, &read);
  if (!walked) return kelp::make_unexpected(BodyError(std::move(walked.error())));
  if (!*walked) return redact_body_by_document(scope, body, policy);
  if (auto r = number(*rules, scope, batch); !r) return kelp::make_unexpected(BodyError(std::move(r.error())));
  road.write(out.text);
  report(pass);
  return out;
}

kelp::expected<RedactedBody, BodyError> Engine::redact_body_by_document(const ScopeId& scope, std::string_view body,
                                                                        const KeyPolicy& policy) const {
  auto doc = kelp_text::json::parse(body);
  if (!doc) return kelp::make_unexpected(BodyError(std::move(doc.error())));
  auto report = redact_json(scope, *doc, policy);
  if (!report) return kelp::make_unexpected(BodyError(std::move(report.error())));
  RedactedBody out;
  out.report = std::move(*report);
  kelp_text::json::write_over(body, *doc, out.text);
  return out;
}

}  // namespace kelp_engine
