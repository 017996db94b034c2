#include "adapters/request_skim.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/body.h"
#include "engine/json_tape.h"
#include "text/json.h"

namespace kelp_adapters {

namespace bj = boost::json;
using boost::system::error_code;

RequestFacts request_facts(const Adapter& adapter, const bj::value& body, bool hint) {
  RequestFacts f;
  f.model = adapter.model(body);
  f.unsupported_parts = adapter.unsupported_parts(body);
  f.previous_response_id = adapter.previous_response_id(body);
  if (const bj::object* o = body.if_object())
    if (auto key = string_member(*o, "prompt_cache_key")) f.prompt_cache_key = std::string(*key);
  if (hint) f.conversation_hint = adapter.conversation_hint(body);
  f.documents = count_where(body, [&](const bj::object& o) { return adapter.inline_document(o).has_value(); }) > 0;
  return f;
}

namespace {

// What a sketch keeps of an object: the members the adapters' part tests read are short names
// with short string values ("type", "source", "file_data"), and a test looks no deeper than a
// member object's members.
constexpr std::size_t kKeptText = 65;      // a longer string keeps its first bytes, equal to no short name
constexpr std::size_t kLongestName = 64;   // members with longer names are left out
constexpr std::size_t kMostMembers = 1024;  // an object with more is left to the document reader
constexpr std::size_t kFewNames = 16;      // member names checked for repeats one by one up to here

// One open array or object.
struct Frame {
  bool object = false;
  bool list = false;     // the array the hint's list member names
  bool element = false;  // an object element of that array
  bool keep = false;     // whether the member being read goes into the sketch
  std::uint64_t count = 0;  // values ended inside it so far
  std::string key;          // the member being read
  bj::object sketch;        // the object's members so far, as a part test sees them
  std::vector<std::size_t> names;         // hashes of its member names so far, while few
  std::unordered_set<std::size_t> many;   // all of them, once many
};

enum class Slot : std::uint8_t { none, head, item, content };

// What a parent's sketch keeps of a member object's: its members, none of theirs.
bj::object shallow(const bj::object& o, const bj::storage_ptr& storage) {
  bj::object kept(storage);
  kept.reserve(o.size());
  for (const auto& kv : o) {
    if (kv.value().is_object())
      kept.emplace(kv.key(), bj::object());
    else if (kv.value().is_array())
      kept.emplace(kv.key(), bj::array());
    else
      kept.emplace(kv.key(), kv.value());
  }
  return kept;
}

bool role_in_group(const HintShape& shape, std::size_t g, std::string_view role) {
  return !role.empty() && std::find(shape.roles[g].begin(), shape.roles[g].end(), role) != shape.roles[g].end();
}

// The hint's text from the values read for it: the head, then the list's item (no groups of
// roles) or the part found for each group, as one JSON array; none when nothing was found, or
// when the groups' list is not an array.
std::optional<std::string> join_hint(const std::optional<std::string>& head, const std::optional<std::string>& item,
                                     std::size_t groups, bool list_is_array,
                                     const std::array<std::optional<std::string>, 2>& found) {
  std::array<const std::string*, 3> parts{};
  std::size_t n = 0;
  if (head) parts[n++] = &*head;
  if (groups == 0) {
    if (item) parts[n++] = &*item;
  } else if (!list_is_array) {
    return std::nullopt;
  } else {
    for (std::size_t g = 0; g < groups; ++g)
      if (found[g]) parts[n++] = &*found[g];
  }
  if (n == 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(i == 0 ? '[' : ',');
    out += *parts[i];
  }
  out.push_back(']');
  return out;
}

// The basic_parser handler: the parser checks the text exactly as it does for a document; this
// keeps the top-level strings, a sketch of each open object, and the JSON text of the values the
// hint is made of while they go by.
class Skim {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  Skim(const Adapter& adapter, bool hint)
      : adapter_(adapter), shape_(adapter.hint_shape()), hint_(hint && !shape_.list.empty()) {
    while (groups_ < shape_.roles.size() && !shape_.roles[groups_][0].empty()) ++groups_;
  }

  bool unsure() const { return unsure_; }

  RequestFacts facts() && {
    if (hint_) facts_.conversation_hint = hint_text();
    return std::move(facts_);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (unsure_) return true;
    const std::size_t depth = depth_;
    begin_value(false);
    if (capturing()) out_.push_back('{');
    Frame& f = push(true);
    if (hint_ && groups_ > 0 && depth == 2 && frames_[1].list) {
      f.element = true;
      content_seen_ = false;
    }
    return true;
  }

  bool on_object_end(std::size_t, error_code&) {
    if (unsure_) return true;
    Frame& f = frames_[--depth_];
    if (adapter_.unsupported_part(f.sketch)) ++facts_.unsupported_parts;
    if (!facts_.documents && adapter_.inline_document(f.sketch)) facts_.documents = true;
    if (f.element) element_done(f);
    if (capturing()) out_.push_back('}');
    // The parent's tests read this object's members but none of theirs.
    if (Frame* parent = keeping()) parent->sketch.emplace(parent->key, shallow(f.sketch, parent->sketch.storage()));
    end_value();
    return true;
  }

  bool on_array_begin(error_code&) {
    if (unsure_) return true;
    const std::size_t depth = depth_;
    begin_value(true);
    if (capturing()) out_.push_back('[');
    Frame& f = push(false);
    if (hint_ && depth == 1 && frames_[0].object && frames_[0].key == shape_.list) {
      f.list = true;
      list_is_array_ = true;
    }
    return true;
  }

  bool on_array_end(std::size_t, error_code&) {
    if (unsure_) return true;
    --depth_;
    if (capturing()) out_.push_back(']');
    if (Frame* parent = keeping()) parent->sketch.emplace(parent->key, bj::array());
    end_value();
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    if (unsure_) return true;
    key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, error_code&) {
    if (unsure_) return true;
    key_.append(s.data(), s.size());
    Frame& f = frames_[depth_ - 1];
    // A repeated name is read by the parser as its last member: a pass cannot know that early.
    const std::size_t h = std::hash<std::string_view>{}(key_);
    bool repeated = false;
    if (f.many.empty()) {
      repeated = std::find(f.names.begin(), f.names.end(), h) != f.names.end();
      f.names.push_back(h);
      if (f.names.size() > kFewNames) f.many.insert(f.names.begin(), f.names.end());
    } else {
      repeated = !f.many.insert(h).second;
    }
    if (repeated || f.count >= kMostMembers) return stop();
    f.key.swap(key_);
    key_.clear();
    f.keep = f.key.size() <= kLongestName;
    if (capturing() && depth_ > capture_depth_) {
      if (f.count > 0) out_.push_back(',');
      kelp_text::json::write_string(f.key, out_);
      out_.push_back(':');
    }
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    if (unsure_) return true;
    string_part(s);
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, error_code&) {
    if (unsure_) return true;
    string_part(s);
    in_string_ = false;
    if (capturing()) out_.push_back('"');
    if (whole_ != nullptr) *whole_ = str_;
    if (Frame* f = keeping()) f->sketch.emplace(f->key, std::string_view(str_));
    end_value();
    return true;
  }

  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) { return scalar(i); }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) { return scalar(u); }
  bool on_double(double d, bj::string_view, error_code&) { return scalar(d); }
  bool on_bool(bool b, error_code&) { return scalar(b); }
  bool on_null(error_code&) { return scalar(nullptr); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  bool capturing() const { return slot_ != Slot::none; }

  // The open object whose sketch takes the value that just ended, if any.
  Frame* keeping() {
    if (depth_ == 0) return nullptr;
    Frame& f = frames_[depth_ - 1];
    return f.object && f.keep ? &f : nullptr;
  }

  Frame& push(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    f.list = f.element = f.keep = false;
    f.count = 0;
    f.key.clear();
    f.sketch.clear();
    f.names.clear();
    f.many.clear();
    return f;
  }

  // From here on the parser only checks the rest of the text: a body that is not JSON text is
  // refused as such whatever came before.
  bool stop() {
    unsure_ = true;
    return true;
  }

  // The first event of a value inside frames_[depth_ - 1]: a separator while capturing, or the
  // start of a capture when the value is one the hint is made of.
  void begin_value(bool array) {
    if (capturing()) {
      const Frame& top = frames_[depth_ - 1];
      if (depth_ > capture_depth_ && !top.object && top.count > 0) out_.push_back(',');
      return;
    }
    if (!hint_ || depth_ == 0) return;
    const Frame& top = frames_[depth_ - 1];
    if (depth_ == 1 && top.object) {
      if (!shape_.head.empty() && top.key == shape_.head) {
        capture(Slot::head);
      } else if (top.key == shape_.list && groups_ == 0 && !array) {
        capture(Slot::item);
      }
    } else if (depth_ == 2 && frames_[1].list && groups_ == 0) {
      if (top.count == 0) capture(Slot::item);
    } else if (depth_ == 3 && frames_[2].element && top.key == "content" && wants_content(frames_[2])) {
      capture(Slot::content);
    }
  }

  // Ends a value: the capture it closes, and its count in its container.
  void end_value() {
    if (capturing() && depth_ == capture_depth_) {
      std::optional<std::string>& to = slot_ == Slot::head ? head_ : slot_ == Slot::item ? item_ : content_;
      to = std::move(out_);
      out_.clear();
      if (slot_ == Slot::content) content_seen_ = true;
      slot_ = Slot::none;
    }
    if (depth_ > 0) ++frames_[depth_ - 1].count;
  }

  void capture(Slot slot) {
    slot_ = slot;
    capture_depth_ = depth_;
    out_.clear();
  }

  template <class T>
  bool scalar(T v) {
    if (unsure_) return true;
    begin_value(false);
    if (capturing()) kelp_text::json::write(bj::value(v), out_);
    if (Frame* f = keeping()) f->sketch.emplace(f->key, v);
    end_value();
    return true;
  }

  void string_part(bj::string_view s) {
    if (!in_string_) {
      in_string_ = true;
      begin_value(false);
      if (capturing()) out_.push_back('"');
      str_.clear();
      whole_ = nullptr;
      if (depth_ == 1 && frames_[0].object) {
        const std::string& key = frames_[0].key;
        if (key == "model") {
          whole_ = &facts_.model.emplace();
        } else if (key == "prompt_cache_key") {
          whole_ = &facts_.prompt_cache_key.emplace();
        } else if (key == "previous_response_id" && shape_.continues_response) {
          whole_ = &facts_.previous_response_id.emplace();
        }
      }
    }
    // Escaping is byte by byte, so the pieces escape as the whole would.
    if (capturing()) kelp_text::json::json_escape(std::string_view(s.data(), s.size()), out_);
    if (whole_ != nullptr) {
      str_.append(s.data(), s.size());
    } else if (str_.size() < kKeptText) {
      str_.append(s.data(), std::min(s.size(), kKeptText - str_.size()));
    }
  }

  bool in_group(std::size_t g, std::string_view role) const { return role_in_group(shape_, g, role); }

  // Whether the "content" of this element may be one the hint takes: its role is not known yet,
  // or is one still looked for.
  bool wants_content(const Frame& element) const {
    auto role = string_member(element.sketch, "role");
    for (std::size_t g = 0; g < groups_; ++g)
      if (!filled_[g] && (!role || in_group(g, *role))) return true;
    return false;
  }

  void element_done(const Frame& element) {
    if (auto role = string_member(element.sketch, "role")) {
      for (std::size_t g = 0; g < groups_; ++g) {
        if (filled_[g] || !in_group(g, *role)) continue;
        filled_[g] = true;
        if (content_seen_) parts_[g] = std::move(content_);
        break;
      }
    }
    content_seen_ = false;
    content_.reset();
  }

  std::optional<std::string> hint_text() { return join_hint(head_, item_, groups_, list_is_array_, parts_); }

  const Adapter& adapter_;
  const HintShape shape_;
  const bool hint_;
  std::size_t groups_ = 0;
  RequestFacts facts_;
  bool unsure_ = false;

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;  // frames open
  std::string key_;        // the member name being read
  bool in_string_ = false;
  std::string str_;                 // the string being read: whole, or its first bytes
  std::string* whole_ = nullptr;    // where the string being read goes whole

  Slot slot_ = Slot::none;
  std::size_t capture_depth_ = 0;  // depth_ when the captured value began
  std::string out_;                // its JSON text so far
  std::optional<std::string> head_, item_, content_;
  bool list_is_array_ = false;
  bool content_seen_ = false;  // the element being read has a captured "content"
  std::array<bool, 2> filled_{};
  std::array<std::optional<std::string>, 2> parts_;
};

using kelp_engine::JsonTape;
using kelp_engine::TapeNode;
using kelp_engine::TapeTok;

// The same facts from a body already read into a tape, whose reader checks the text as the parser
// does at several times the speed of the parser's events (which decode every string, most of a
// chat body, a character at a time): only the few strings a sketch keeps are decoded here, and
// only as far as it keeps them. Reads the tree as Skim reads the events, object by object.
class TapeSkim {
 public:
  TapeSkim(const Adapter& adapter, const JsonTape& tape, bool hint)
      : adapter_(adapter), tape_(tape), shape_(adapter.hint_shape()), hint_(hint && !shape_.list.empty()) {
    while (groups_ < shape_.roles.size() && !shape_.roles[groups_][0].empty()) ++groups_;
  }

  // None where the events would be unsure of the body (an object of more members than they keep).
  std::optional<RequestFacts> facts() && {
    if (tape_.size() == 0) return std::nullopt;
    if (tape_[0].tok == TapeTok::object) {
      if (!top(0)) return std::nullopt;
    } else if (!visit(0)) {
      return std::nullopt;
    }
    return std::move(facts_);
  }

 private:
  std::string_view inside(std::uint32_t from, std::uint32_t to) const { return tape_.bytes(from + 1, to - 1); }

  std::string key_of(const TapeNode& n) const {
    std::string key;
    const std::string_view raw = inside(n.key_start, n.key_end);
    if (n.key_escaped) {
      kelp_engine::json_unescape(raw, key);
    } else {
      key.assign(raw);
    }
    return key;
  }

  // A string's text unescaped, whole or (`whole` false) as far as a sketch keeps it.
  std::string text_of(const TapeNode& n, bool whole) const {
    std::string_view raw = inside(n.start, n.end);
    std::string out;
    if (!n.escaped) {
      out.assign(whole ? raw : raw.substr(0, kKeptText));
      return out;
    }
    if (!whole) {
      // An escape stands for at least one byte in at most six, or a pair for four in twelve: a cut
      // this far in, between escapes, leaves more than is kept.
      const std::size_t enough = kKeptText * 6;
      std::size_t i = 0;
      while (i < raw.size() && i < enough) {
        if (raw[i] != '\\') {
          ++i;
        } else if (raw[i + 1] != 'u') {
          i += 2;
        } else {
          const long c = kelp_text::json::hex4(raw.data() + i + 2);
          i += c >= 0xD800 && c <= 0xDBFF ? 12 : 6;
        }
      }
      raw = raw.substr(0, i);
    }
    kelp_engine::json_unescape(raw, out);
    if (!whole && out.size() > kKeptText) out.resize(kKeptText);
    return out;
  }

  // The value at `i` as a sketch holds a scalar.
  static bj::value scalar_of(const JsonTape& tape, const TapeNode& n) {
    const std::string_view bytes = tape.bytes(n.start, n.end);
    if (n.tok == TapeTok::literal) {
      if (bytes == "true") return true;
      if (bytes == "false") return false;
      return nullptr;
    }
    auto number = kelp_text::json::parse(bytes);
    return number ? std::move(*number) : bj::value();
  }

  // The JSON text of the value at `i`, as the events write it while they capture.
  void write_value(std::uint32_t i, std::string& out) const {
    const TapeNode& n = tape_[i];
    switch (n.tok) {
      case TapeTok::string:
        if (n.as_written) {
          out += tape_.bytes(n.start, n.end);
        } else {
          out.push_back('"');
          kelp_text::json::json_escape(text_of(n, true), out);
          out.push_back('"');
        }
        return;
      case TapeTok::literal:
        out += tape_.bytes(n.start, n.end);
        return;
      case TapeTok::number:
        kelp_text::json::write(scalar_of(tape_, n), out);
        return;
      case TapeTok::array:
      case TapeTok::object: {
        const bool object = n.tok == TapeTok::object;
        out.push_back(object ? '{' : '[');
        for (std::uint32_t c = i + 1, k = 0; k < n.count; ++k, c = tape_[c].next) {
          if (k > 0) out.push_back(',');
          if (object) {
            const TapeNode& m = tape_[c];
            if (m.key_as_written) {
              out += tape_.bytes(m.key_start, m.key_end);
            } else {
              kelp_text::json::write_string(key_of(m), out);
            }
            out.push_back(':');
          }
          write_value(c, out);
        }
        out.push_back(object ? '}' : ']');
        return;
      }
    }
  }

  std::string text_at(std::uint32_t i) const {
    std::string out;
    write_value(i, out);
    return out;
  }

  // Visits the value at `i` and every object inside it; for an object, its sketch into `sketch`.
  // False where the events would be unsure.
  bool visit(std::uint32_t i, bj::object* sketch = nullptr) {
    const TapeNode& n = tape_[i];
    if (n.tok == TapeTok::array) {
      for (std::uint32_t c = i + 1, k = 0; k < n.count; ++k, c = tape_[c].next)
        if (!visit(c)) return false;
      return true;
    }
    if (n.tok != TapeTok::object) return true;
    if (n.count > kMostMembers) return false;
    bj::object own;
    bj::object& f = sketch != nullptr ? *sketch : own;
    for (std::uint32_t c = i + 1, k = 0; k < n.count; ++k, c = tape_[c].next)
      if (!member(c, key_of(tape_[c]), f)) return false;
    test(f);
    return true;
  }

  // The member at `c` called `key` into the sketch `f` (a string whole into `whole` too, where
  // given), and every object inside it visited.
  bool member(std::uint32_t c, const std::string& key, bj::object& f, std::optional<std::string>* whole = nullptr) {
    const TapeNode& m = tape_[c];
    const bool keep = key.size() <= kLongestName;
    if (m.tok == TapeTok::object) {
      bj::object inner;
      if (!visit(c, &inner)) return false;
      if (keep) f.emplace(key, shallow(inner, f.storage()));
    } else if (m.tok == TapeTok::array) {
      if (!visit(c)) return false;
      if (keep) f.emplace(key, bj::array());
    } else if (m.tok == TapeTok::string) {
      std::string text = text_of(m, whole != nullptr);
      if (whole != nullptr) *whole = text;
      if (keep) f.emplace(key, std::move(text));
    } else if (keep) {
      f.emplace(key, scalar_of(tape_, m));
    }
    return true;
  }

  void test(const bj::object& sketch) {
    if (adapter_.unsupported_part(sketch)) ++facts_.unsupported_parts;
    if (!facts_.documents && adapter_.inline_document(sketch)) facts_.documents = true;
  }

  // The top-level object: its strings read whole, the values the hint is made of, its sketch.
  bool top(std::uint32_t i) {
    const TapeNode& n = tape_[i];
    if (n.count > kMostMembers) return false;
    bj::object f;
    std::optional<std::string> head, item;
    bool list_is_array = false;
    for (std::uint32_t c = i + 1, k = 0; k < n.count; ++k, c = tape_[c].next) {
      const TapeNode& m = tape_[c];
      const std::string key = key_of(m);
      if (hint_) {
        if (!shape_.head.empty() && key == shape_.head) {
          head = text_at(c);
        } else if (key == shape_.list) {
          if (m.tok == TapeTok::array) {
            list_is_array = true;
            list(c, item);
          } else if (groups_ == 0) {
            item = text_at(c);
          }
        }
      }
      std::optional<std::string>* whole = nullptr;
      if (key == "model") {
        whole = &facts_.model;
      } else if (key == "prompt_cache_key") {
        whole = &facts_.prompt_cache_key;
      } else if (key == "previous_response_id" && shape_.continues_response) {
        whole = &facts_.previous_response_id;
      }
      if (!member(c, key, f, whole)) return false;
    }
    test(f);
    if (hint_) facts_.conversation_hint = join_hint(head, item, groups_, list_is_array, parts_);
    return true;
  }

  // The hint's list, an array: its first element, or the "content" of the first element in each
  // group of roles.
  void list(std::uint32_t i, std::optional<std::string>& item) {
    const TapeNode& n = tape_[i];
    if (groups_ == 0) {
      if (n.count > 0) item = text_at(i + 1);
      return;
    }
    for (std::uint32_t c = i + 1, k = 0; k < n.count; ++k, c = tape_[c].next) {
      const TapeNode& e = tape_[c];
      if (e.tok != TapeTok::object) continue;
      std::optional<std::string> role;
      std::optional<std::uint32_t> content;
      for (std::uint32_t d = c + 1, j = 0; j < e.count; ++j, d = tape_[d].next) {
        const std::string key = key_of(tape_[d]);
        if (key == "role" && tape_[d].tok == TapeTok::string) role = text_of(tape_[d], false);
        if (key == "content") content = d;
      }
      if (!role) continue;
      for (std::size_t g = 0; g < groups_; ++g) {
        if (filled_[g] || !in_group(g, *role)) continue;
        filled_[g] = true;
        if (content) parts_[g] = text_at(*content);
        break;
      }
    }
  }

  bool in_group(std::size_t g, std::string_view role) const { return role_in_group(shape_, g, role); }


  const Adapter& adapter_;
  const JsonTape& tape_;
  const HintShape shape_;
  const bool hint_;
  std::size_t groups_ = 0;
  RequestFacts facts_;
  std::array<bool, 2> filled_{};
  std::array<std::optional<std::string>, 2> parts_;
};

}  // namespace

kelp::expected<RequestFacts, SkimFailure> skim_request_by_events(const Adapter& adapter, std::string_view body,
                                                                 bool hint) {
  bj::parse_options options;
  options.max_depth = kelp_text::json::kMaxDepth;
  bj::basic_parser<Skim> parser(options, adapter, hint);
  error_code ec;
  const std::size_t read = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || read < body.size()) return kelp::make_unexpected(SkimFailure::invalid);
  if (parser.handler().unsure()) return kelp::make_unexpected(SkimFailure::unsure);
  return std::move(parser.handler()).facts();
}

kelp::expected<RequestFacts, SkimFailure> skim_request(const Adapter& adapter, std::string_view body, bool hint) {
  JsonTape tape;
  return skim_request(adapter, body, hint, tape);
}

kelp::expected<RequestFacts, SkimFailure> skim_request(const Adapter& adapter, std::string_view body, bool hint,
                                                       JsonTape& tape) {
  if (tape.read(body) == kelp_engine::TapeRead::ok) {
    if (auto facts = TapeSkim(adapter, tape, hint).facts()) return std::move(*facts);
  }
  // What the tape refuses or is unsure of, the parser's own events decide.
  return skim_request_by_events(adapter, body, hint);
}

}  // namespace kelp_adapters
