#include "adapters/claude_web.h"

#include <algorithm>

#include "engine/engine.h"
#include "text/unicode.h"

namespace kelp_adapters::claude_web {

namespace {

constexpr std::size_t kHeader = 5;

std::uint32_t read_be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The body's message bytes; `complete` is cleared when a data frame does not decompress within
// the limit (shared by all frames) or its payload is not a readable message, or when an unframed
// body is not one.
std::string read_payload(std::string_view body, std::size_t limit, bool& complete) {
  complete = true;
  std::string out;
  if (auto frames = split_frames(body)) {
    for (const Frame& f : *frames) {
      if (f.flags & kEndOfStream) continue;
      std::string inflated;
      std::string_view message = f.payload;
      if (f.flags & kCompressed) {
        auto r = inflate_gzip(f.payload, out.size() < limit ? limit - out.size() : 0);
        if (!r) {
          complete = false;
          continue;
        }
        inflated = std::move(*r);
        message = inflated;
      }
      if (!is_message(message)) complete = false;
      out.append(message);
    }
    // A run of frames never reads as a message itself (each starts with field number 0), so
    // that fallback below says nothing about what the frames hold.
    if (!out.empty()) return out;
    out.assign(body);
    return out;
  }
  out.assign(body);
  if (!is_message(out)) complete = false;
  return out;
}

bool looks_typed(std::string_view text) {
  return text.size() >= 20 || text.find('@') != std::string_view::npos;
}

}  // namespace

std::optional<std::vector<Frame>> split_frames(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < kHeader) return std::nullopt;
    const auto flags = static_cast<std::uint8_t>(body[at]);
    if (flags > 3) return std::nullopt;
    const std::uint32_t len = read_be32(body, at + 1);
    if (len > body.size() - at - kHeader) return std::nullopt;
    frames.push_back(Frame{flags, body.substr(at + kHeader, len)});
    at += kHeader + len;
  }
  return frames;
}

void put_frame(std::uint8_t flags, std::string_view payload, std::string& out) {
  out.push_back(static_cast<char>(flags));
  const auto len = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  out.append(payload);
}

FrameOutcome edit_frame_into(std::uint8_t flags, std::string_view payload, std::size_t limit,
                             kelp_engine::FnRef<std::optional<std::string>(std::string_view message)> edit,
                             std::string& out) {
  FrameOutcome outcome = FrameOutcome::unchanged;
  std::optional<std::string> edited;
  if (flags & kEndOfStream) {
    outcome = FrameOutcome::end_of_stream;
  } else if (flags & kCompressed) {
    auto message = inflate_gzip(payload, limit);
    if (!message) {
      outcome = message.error() == GunzipError::too_large ? FrameOutcome::too_large : FrameOutcome::not_inflated;
    } else if (!is_message(*message)) {
      outcome = FrameOutcome::unreadable;
    } else if ((edited = edit(*message))) {
      edited = gzip(*edited);
      if (!edited) outcome = FrameOutcome::not_compressed;
    }
  } else if (!is_message(payload)) {
    outcome = FrameOutcome::unreadable;
  } else {
    edited = edit(payload);
  }
  if (!edited) {
    put_frame(flags, payload, out);
    return outcome;
  }
  put_frame(flags, *edited, out);
  return FrameOutcome::rewritten;
}

FrameOutcome rewrite_frame_into(std::uint8_t flags, std::string_view payload, TextFn fn, std::size_t limit,
                                std::string& out) {
  return edit_frame_into(
      flags, payload, limit, [&](std::string_view message) { return rewrite(message, fn); }, out);
}

std::string rewrite_frame(std::uint8_t flags, std::string_view payload, TextFn fn, std::size_t limit) {
  std::string out;
  rewrite_frame_into(flags, payload, fn, limit, out);
  return out;
}

std::string protobuf_payload(std::string_view body, std::size_t limit) {
  bool complete = true;
  return read_payload(body, limit, complete);
}

std::vector<std::string> text_values(std::string_view body) {
  std::vector<std::string> out;
  collect_text(protobuf_payload(body), out);
  return out;
}

bool uuid_shaped(std::string_view text) {
  const std::string_view t = kelp_text::unicode::trim(text);
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

std::optional<std::string> conversation_id(std::string_view body) {
  const std::string message = protobuf_payload(body);
  static constexpr std::uint64_t kTop[] = {1};
  static constexpr std::uint64_t kNested[] = {1, 2};
  for (FieldPath path : {FieldPath(kTop), FieldPath(kNested)}) {
    auto text = field_text(message, path);
    if (text && uuid_shaped(*text)) return std::string(*text);
  }
  return std::nullopt;
}

bool has_prompt_text(std::string_view body) {
  const std::vector<std::string> texts = text_values(body);
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& t) { return !uuid_shaped(t) && looks_typed(t); });
}

bool has_prompt_text(std::string_view body, const kelp_engine::Engine& engine) {
  bool complete = true;
  const std::string message = read_payload(body, kDefaultInflateLimit, complete);
  if (!complete) return true;
  std::vector<std::string> texts;
  collect_text(message, texts);
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    if (uuid_shaped(t)) return false;
    if (looks_typed(t)) return true;
    // A plain scan does not read escapes: a short piece of JSON such as ["x\u0040y.de"] hides
    // its value from it, so an escaped text cannot be said to hold nothing.
    if (t.find('\\') != std::string::npos) return true;
    auto found = engine.scan(t);
    return !found || !found->empty();
  });
}

}  // namespace kelp_adapters::claude_web
