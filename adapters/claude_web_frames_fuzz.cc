// The frame and protobuf readers over arbitrary bytes: nothing may crash, hang or read out of
// bounds; a text function that changes nothing changes no byte; a frame rewritten without change
// is the frame as it was; and a strict redaction or a restoration of any body either fails with a
// message or gives a body framed exactly when the input was.
//
// Whatever is rewritten keeps its structure. Any message that parses, redacted, restored or with
// its texts changed, parses with the same fields: each message again a message of the same
// fields, each text still one field of bytes, everything else byte for byte. And frames built from
// a known schema (the input picks it: texts with addresses and placeholders, varints, nested
// messages, some compressed) still fit that schema once redacted or restored, read by a reader
// of the wire format alone, which knows nothing of what the adapters take for text.
#include <algorithm>
#include <variant>

#include "adapters/claude_web_session.h"
#include "adapters/fuzz_support.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::claude_web;
using namespace kelp_adapters::fuzz_support;

// `after` reads with the fields of `before`: the same numbers in order, an opaque field byte for
// byte, a message as a message of the same fields, a text as a text or a message (a text function
// may give a text that reads as one). With `more`, fields after those of `before` are allowed (a
// restored bare message may gain the field of text held back for it).
bool same_fields(std::string_view before, std::string_view after, bool more = false, int depth = 0) {
  auto b = parse_fields(before, depth);
  auto a = parse_fields(after, depth);
  if (!b || !a) return false;
  if (a->size() < b->size() || (!more && a->size() != b->size())) return false;
  for (std::size_t i = 0; i < b->size(); ++i) {
    const Field& fb = (*b)[i];
    const Field& fa = (*a)[i];
    if (fb.number != fa.number) return false;
    if (std::holds_alternative<Opaque>(fb.value)) {
      if (fa.raw != fb.raw) return false;
    } else if (const Message* mb = std::get_if<Message>(&fb.value)) {
      const Message* ma = std::get_if<Message>(&fa.value);
      if (ma == nullptr || !same_fields(mb->bytes, ma->bytes, false, depth + 1)) return false;
    } else if (std::holds_alternative<Opaque>(fa.value)) {
      return false;
    }
  }
  return true;
}

// The message a data frame carries; none for the end of the stream or a payload that does not
// decompress.
std::optional<std::string> message_of(const Frame& f) {
  if (f.flags & kEndOfStream) return std::nullopt;
  if (f.flags & kCompressed) return gunzip(f.payload, 1 << 16);
  return std::string(f.payload);
}

// A redacted or restored body against the body it came from: the same frames, each message with
// the same fields. A restored reply may gain data frames of their own for held text, right after
// its last data frame, each a message read as one of the reply's.
void check_frames(std::string_view body, std::string_view out, bool restored) {
  auto in = split_frames(body);
  if (!in) {
    if (is_message(body)) check(same_fields(body, out, restored));
    return;
  }
  auto got = split_frames(out);
  check(got.has_value() && got->size() >= in->size() && (restored || got->size() == in->size()));
  std::size_t last = in->size();
  for (std::size_t i = 0; i < in->size(); ++i) {
    if (((*in)[i].flags & kEndOfStream) == 0) last = i;
  }
  const std::size_t extra = got->size() - in->size();
  check(extra == 0 || last < in->size());
  for (std::size_t i = 0, j = 0; i < in->size(); ++i, ++j) {
    const Frame& f = (*in)[i];
    const Frame& g = (*got)[j];
    check(f.flags == g.flags);
    auto before = message_of(f);
    if (!before || !is_message(*before)) {
      check(f.payload == g.payload);
    } else {
      auto after = message_of(g);
      check(after && same_fields(*before, *after));
    }
    if (i == last) {
      for (std::size_t k = 0; k < extra; ++k) {
        auto own = message_of((*got)[++j]);
        check(own && is_message(*own));
      }
    }
  }
}

// ---- frames of a known schema ----

// The schema's fields: texts at numbers 1 and 2, messages at 3 and 4 (never empty), a varint at
// 5 whose value is a control character, so a message is printable only when it holds nothing but
// texts and messages of texts.
// Text pieces: addresses to redact, placeholders to restore (some cut), and lengths that make a
// nested message of one text printable from its first byte on.
std::string schema_text(Input& in) {
  static constexpr std::string_view kPieces[] = {
      "Please write to ", "anna.keller@example.org", " about the invoice today.", "alice@example.com",
      "[EMAIL_1]",        "[EMA",                    "IL_1]",                     " ",
      "x",                "\n",                      "{\"owner\":\"lena.koch\\u0040beispiel.de\"}",
      "[PERSON_1]",       "0123456789",              "é",
  };
  std::string out;
  const int n = in.byte() % 7;
  for (int i = 0; i < n; ++i) out += kPieces[in.byte() % std::size(kPieces)];
  return out;
}

std::string build(Input& in, int depth, std::vector<WireNode>& shape) {
  std::string out;
  const int n = 1 + in.byte() % 3;
  for (int i = 0; i < n; ++i) {
    WireNode node;
    const int kind = in.byte() % (depth < 3 ? 3 : 2);
    if (kind == 0) {
      node.number = 1 + in.byte() % 2;
      put_bytes_field(node.number, schema_text(in), out);
    } else if (kind == 1) {
      node.number = 5;
      node.kind = WireNode::varint;
      node.value = in.byte() % 8;
      put_varint(node.number << 3, out);
      put_varint(node.value, out);
    } else {
      node.number = 3 + in.byte() % 2;
      node.kind = WireNode::message;
      put_bytes_field(node.number, build(in, depth + 1, node.children), out);
    }
    shape.push_back(std::move(node));
  }
  return out;
}

void check_schema(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::string body;
  std::vector<std::vector<WireNode>> shapes;  // per frame; empty for the end of the stream
  std::size_t last_data = 0;
  while (!in.empty() && shapes.size() < 6) {
    const int kind = in.byte() % 5;
    shapes.emplace_back();
    if (kind == 4) {
      put_frame(kEndOfStream, "{}", body);
      continue;
    }
    const std::string message = build(in, 0, shapes.back());
    last_data = shapes.size() - 1;
    if (kind == 3) {
      put_frame(kCompressed, *gzip(message), body);
    } else {
      put_frame(0, message, body);
    }
  }
  if (shapes.empty()) return;

  auto fits_frame = [](const Frame& f, const std::vector<WireNode>& shape) {
    auto message = message_of(f);
    return message && fits(*message, shape);
  };
  ChatSession session(world().engine, world().scope, 1 << 16);
  if (auto redacted = session.redact_strict(body)) {
    auto frames = split_frames(redacted->body);
    check(frames && frames->size() == shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      if (((*frames)[i].flags & kEndOfStream) == 0) check(fits_frame((*frames)[i], shapes[i]));
    }
  }
  ChatSession reply(world().engine, world().scope, 1 << 16);
  const std::string restored = reply.restore_response(body).body;
  auto frames = split_frames(restored);
  check(frames && frames->size() >= shapes.size());
  const std::size_t extra = frames->size() - shapes.size();
  for (std::size_t i = 0, j = 0; i < shapes.size(); ++i, ++j) {
    if (((*frames)[j].flags & kEndOfStream) == 0) check(fits_frame((*frames)[j], shapes[i]));
    if (i != last_data) continue;
    // Frames of their own for held text, each a copy of a message of the reply.
    for (std::size_t k = 0; k < extra; ++k) {
      const Frame& own = (*frames)[++j];
      check(std::any_of(shapes.begin(), shapes.end(),
                        [&](const std::vector<WireNode>& s) { return !s.empty() && fits_frame(own, s); }));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto same = [](std::string_view t, FieldPath) { return std::string(t); };
  auto louder = [](std::string_view t, FieldPath) { return std::string(t) + "!"; };

  check(!rewrite(body, same));
  if (auto n = count_text_parse(body)) {
    std::vector<std::string> texts;
    collect_text(body, texts);
    check(texts.size() == *n);
    auto changed = rewrite(body, louder);
    check(changed.has_value() == (*n > 0));
    if (changed) check(same_fields(body, *changed));
  } else {
    check(!is_message(body));
  }
  (void)append_to_last_text(body, "[EMA");
  (void)conversation_id(body);
  (void)has_prompt_text(body);
  (void)text_values(body);

  if (auto frames = split_frames(body)) {
    std::string again;
    for (const Frame& f : *frames) {
      const std::string one = rewrite_frame(f.flags, f.payload, same, 1 << 16);
      std::string expected;
      put_frame(f.flags, f.payload, expected);
      check(one == expected);
      again += one;
    }
    check(again == body);
  }
  (void)gunzip(body, 1 << 16);

  ChatSession session(world().engine, world().scope, 1 << 16);
  auto redacted = session.redact_strict(body);
  if (redacted) {
    check(split_frames(redacted->body).has_value() == split_frames(body).has_value());
    check_frames(body, redacted->body, false);
  }
  const std::string restored = session.restore_response(body).body;
  check(split_frames(restored).has_value() == split_frames(body).has_value() || restored == body);
  if (split_frames(restored).has_value() == split_frames(body).has_value()) check_frames(body, restored, true);

  check_schema(data, size);
  return 0;
}
