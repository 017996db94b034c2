#include "adapters/protobuf.h"

#include <algorithm>

#include "text/unicode.h"

namespace kelp_adapters::claude_web {

namespace {

constexpr int kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5;

bool read_varint(std::string_view b, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= b.size()) return false;
    const auto byte = static_cast<unsigned char>(b[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);  // bits past 64 fall away
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

struct RawField {
  std::uint64_t number = 0;
  int wire = 0;
  std::string_view payload;  // the bytes of a length-delimited field
};

// The field starting at `at`; false when it cannot be read. `at` moves past it.
bool next_field(std::string_view b, std::size_t& at, RawField& f) {
  std::uint64_t tag = 0;
  if (!read_varint(b, at, tag)) return false;
  f.number = tag >> 3;
  f.wire = static_cast<int>(tag & 7);
  if (f.number == 0) return false;
  const std::size_t left = b.size() - at;
  switch (f.wire) {
    case kVarint: {
      std::uint64_t ignored = 0;
      return read_varint(b, at, ignored);
    }
    case kFixed64:
      if (left < 8) return false;
      at += 8;
      return true;
    case kFixed32:
      if (left < 4) return false;
      at += 4;
      return true;
    case kBytes: {
      std::uint64_t len = 0;
      if (!read_varint(b, at, len) || len > b.size() - at) return false;
      f.payload = b.substr(at, static_cast<std::size_t>(len));
      at += static_cast<std::size_t>(len);
      return true;
    }
    default:
      return false;  // groups and undefined wire types
  }
}

}  // namespace

// This level only: what nested payloads hold never makes a message unreadable (at worst they are
// opaque).
bool is_message(std::string_view b) {
  std::size_t at = 0;
  RawField f;
  while (at < b.size()) {
    if (!next_field(b, at, f)) return false;
  }
  return true;
}

namespace {

// Whether `b`, at nesting level `depth`, reads wholly as a message with a text somewhere in it,
// as classify() would read its fields: a printable payload is a text or such a message, either
// way a text.
bool holds_text(std::string_view b, int depth) {
  if (!is_message(b)) return false;
  std::size_t at = 0;
  RawField f;
  while (at < b.size()) {
    next_field(b, at, f);
    if (f.wire != kBytes) continue;
    if (is_text(f.payload)) return true;
    if (!f.payload.empty() && depth + 1 < kMaxNesting && holds_text(f.payload, depth + 1)) return true;
  }
  return false;
}

// A nested message of printable bytes is printable too: a message whose first field is a text of
// 32 to 126 bytes starts with the tag byte 0x0A (a line feed) and a length byte that is a
// printable character. Rewritten as one text, its inner length would no longer match. So
// printable bytes that read wholly as a message holding a text are that message: rewriting its
// texts rewrites every length around them, and the frame parses as before. Printable bytes that
// read as a message without a text (a few varints) stay text: nothing in such a message could be
// rewritten, while a prompt taken for one would go out unread.
FieldValue classify(std::string_view payload, int depth) {
  const bool message = !payload.empty() && depth + 1 < kMaxNesting && is_message(payload);
  if (is_text(payload)) {
    if (message && holds_text(payload, depth + 1)) return Message{payload};
    return Text{payload};
  }
  if (message) return Message{payload};
  return Opaque{};
}

using PathVec = std::vector<std::uint64_t>;

// The text of field `f` at `path`, if it is one. With `text_at`, printable bytes at exactly that
// path are a text even when they read as a message holding one: a caller that met a text there
// reads the field as that text again, whatever the text has become since.
std::optional<std::string_view> text_value(const Field& f, const PathVec& path, FieldPath text_at) {
  if (const Text* t = std::get_if<Text>(&f.value)) return t->text;
  const Message* m = std::get_if<Message>(&f.value);
  if (m == nullptr || text_at.empty() || !std::equal(path.begin(), path.end(), text_at.begin(), text_at.end()) ||
      !is_text(m->bytes)) {
    return std::nullopt;
  }
  return m->bytes;
}

// Calls `on_text` for every text in document order; false when the message is not readable.
bool visit_texts(std::string_view message, int depth, PathVec& path,
                 kelp_engine::FnRef<void(std::string_view, FieldPath)> on_text, FieldPath text_at = {}) {
  auto fields = parse_fields(message, depth);
  if (!fields) return false;
  for (const Field& f : *fields) {
    path.push_back(f.number);
    if (auto t = text_value(f, path, text_at)) {
      on_text(*t, path);
    } else if (const Message* m = std::get_if<Message>(&f.value)) {
      visit_texts(m->bytes, depth + 1, path, on_text, text_at);
    }
    path.pop_back();
  }
  return true;
}

std::optional<std::string> rewrite_at(std::string_view message, int depth, PathVec& path, TextFn fn,
                                      FieldPath text_at = {}) {
  auto fields = parse_fields(message, depth);
  if (!fields) return std::nullopt;
  std::string out;
  std::size_t copied = 0;  // bytes of `message` already in `out`: unchanged stretches go in whole
  auto replace = [&](const Field& f, std::string_view bytes) {
    // Restored values are mostly longer than their placeholders: room for a quarter more.
    if (out.empty()) out.reserve(message.size() + message.size() / 4 + 16);
    const auto start = static_cast<std::size_t>(f.raw.data() - message.data());
    out.append(message.substr(copied, start - copied));
    put_bytes_field(f.number, bytes, out);
    copied = start + f.raw.size();
  };
  bool changed = false;
  for (const Field& f : *fields) {
    path.push_back(f.number);
    if (auto t = text_value(f, path, text_at)) {
      const std::string r = fn(*t, path);
      if (r != *t) {
        replace(f, r);
        changed = true;
      }
    } else if (const Message* m = std::get_if<Message>(&f.value)) {
      if (auto r = rewrite_at(m->bytes, depth + 1, path, fn, text_at)) {
        replace(f, *r);
        changed = true;
      }
    }
    path.pop_back();
  }
  if (!changed) return std::nullopt;
  out.append(message.substr(copied));
  return out;
}

}  // namespace

bool is_text(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7F) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < bytes.size()) {
      const auto d = static_cast<unsigned char>(bytes[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return kelp_text::unicode::valid_utf8(bytes);
}

std::optional<std::vector<Field>> parse_fields(std::string_view bytes, int depth) {
  std::vector<Field> fields;
  std::size_t at = 0;
  RawField f;
  while (at < bytes.size()) {
    const std::size_t start = at;
    if (!next_field(bytes, at, f)) return std::nullopt;
    Field field;
    field.number = f.number;
    field.raw = bytes.substr(start, at - start);
    if (f.wire == kBytes) field.value = classify(f.payload, depth);
    fields.push_back(field);
  }
  return fields;
}

std::optional<std::string> rewrite(std::string_view message, TextFn fn) {
  PathVec path;
  return rewrite_at(message, 0, path, fn);
}

void collect_text(std::string_view message, std::vector<std::string>& out) {
  PathVec path;
  visit_texts(message, 0, path, [&](std::string_view text, FieldPath) { out.emplace_back(text); });
}

std::optional<std::size_t> count_text_parse(std::string_view message) {
  PathVec path;
  std::size_t n = 0;
  if (!visit_texts(message, 0, path, [&](std::string_view, FieldPath) { ++n; })) return std::nullopt;
  return n;
}

std::string append_to_last_text(std::string_view message, std::string_view suffix) {
  const auto n = count_text_parse(message);
  if (!n || *n == 0 || suffix.empty()) return std::string(message);
  std::size_t seen = 0;
  auto out = rewrite(message, [&](std::string_view text, FieldPath) {
    std::string r(text);
    if (++seen == *n) r += suffix;
    return r;
  });
  return out ? std::move(*out) : std::string(message);
}

std::optional<std::string> edit_texts_at(std::string_view message, FieldPath path,
                                         kelp_engine::FnRef<std::string(std::string_view text, bool last)> edit) {
  auto at_path = [&](FieldPath p) { return std::equal(p.begin(), p.end(), path.begin(), path.end()); };
  std::size_t n = 0;
  PathVec walk;
  visit_texts(message, 0, walk, [&](std::string_view, FieldPath p) { n += at_path(p) ? 1 : 0; }, path);
  if (n == 0) return std::nullopt;
  std::size_t seen = 0;
  auto out = rewrite_at(message, 0, walk, [&](std::string_view text, FieldPath p) {
    if (!at_path(p)) return std::string(text);
    return edit(text, ++seen == n);
  }, path);
  return out ? std::move(*out) : std::string(message);
}

std::optional<std::string_view> field_text(std::string_view message, FieldPath path) {
  int depth = 0;
  while (!path.empty()) {
    auto fields = parse_fields(message, depth);
    if (!fields) return std::nullopt;
    auto it = std::find_if(fields->begin(), fields->end(), [&](const Field& f) { return f.number == path.front(); });
    if (it == fields->end()) return std::nullopt;
    path = path.subspan(1);
    if (const Text* t = std::get_if<Text>(&it->value)) {
      if (path.empty()) return t->text;
      return std::nullopt;
    }
    const Message* m = std::get_if<Message>(&it->value);
    if (m == nullptr || path.empty()) return std::nullopt;
    message = m->bytes;
    ++depth;
  }
  return std::nullopt;
}

void put_varint(std::uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_bytes_field(std::uint64_t number, std::string_view bytes, std::string& out) {
  put_varint(number << 3 | kBytes, out);
  put_varint(bytes.size(), out);
  out.append(bytes);
}

}  // namespace kelp_adapters::claude_web
