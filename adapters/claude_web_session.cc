#include "adapters/claude_web_session.h"

#include "engine/engine.h"

namespace kelp_adapters::claude_web {

namespace {

// Distinct field paths a reply may open restorers for; texts of further paths are restored whole
// where they stand. Real replies use a handful; the cap keeps a hostile one from filling memory.
constexpr std::size_t kMaxPaths = 256;

std::string failure_text(FrameOutcome outcome, std::size_t limit) {
  switch (outcome) {
    case FrameOutcome::unreadable:
      return "a chat frame of the request holds no readable protobuf message";
    case FrameOutcome::not_inflated:
      return "a compressed chat frame of the request does not decompress";
    case FrameOutcome::too_large:
      return "a compressed chat frame of the request decompresses to more than " + std::to_string(limit) + " bytes";
    case FrameOutcome::not_compressed:
      return "a chat frame of the request could not be compressed again";
    case FrameOutcome::rewritten:
    case FrameOutcome::unchanged:
    case FrameOutcome::end_of_stream:
      break;
  }
  return {};
}

// The fields of `path`, each the message around the next, ending in the text.
std::string field_holding(FieldPath path, std::string_view text) {
  std::string inner(text);
  for (auto number = path.rbegin(); number != path.rend(); ++number) {
    std::string outer;
    put_bytes_field(*number, inner, outer);
    inner = std::move(outer);
  }
  return inner;
}

}  // namespace

ChatSession::ChatSession(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope,
                         std::size_t max_inflated)
    : engine_(std::move(engine)), scope_(std::move(scope)), max_inflated_(max_inflated) {}

kelp::expected<RewrittenBody, std::string> ChatSession::redact_strict(std::string_view body) const {
  kelp_engine::Report report;
  std::optional<std::string> error;
  auto fn = [&](std::string_view text, FieldPath) -> std::string {
    auto r = engine_->redact_text(scope_, text);
    if (!r) {
      if (!error) error = r.error().message();
      return std::string(text);
    }
    report.merge(r->report);
    return std::move(r->text);
  };
  std::string out;
  if (auto frames = split_frames(body)) {
    out.reserve(body.size());
    for (const Frame& f : *frames) {
      const FrameOutcome outcome = rewrite_frame_into(f.flags, f.payload, fn, max_inflated_, out);
      if (!error) {
        std::string why = failure_text(outcome, max_inflated_);
        if (!why.empty()) error = std::move(why);
      }
    }
  } else if (auto rewritten = rewrite(body, fn)) {
    out = std::move(*rewritten);
  } else {
    if (!error && !is_message(body)) error = "the request is neither chat frames nor a protobuf message";
    out.assign(body);
  }
  if (error) return kelp::make_unexpected(std::move(*error));
  return RewrittenBody{std::move(out), std::move(report)};
}

std::optional<std::string> ChatSession::restore_message(std::string_view message, bool compressed) {
  std::vector<Field*> touched;
  auto fn = [&](std::string_view text, FieldPath path) -> std::string {
    auto it = fields_.find(path);
    if (it == fields_.end()) {
      if (fields_.size() >= kMaxPaths) {
        kelp_engine::Restored r = engine_->restore_text(scope_, text);
        whole_.merge(r.report);
        return std::move(r.text);
      }
      it = fields_.emplace(Path(path.begin(), path.end()), Field{}).first;
    }
    touched.push_back(&it->second);
    return it->second.restorer.push(*engine_, scope_, text);
  };
  std::optional<std::string> out = rewrite(message, fn);
  // Remember, for each field that now holds text, the message it came in.
  std::shared_ptr<const std::string> shared;
  for (Field* f : touched) {
    if (f->restorer.pending().empty()) {
      f->message.reset();
      continue;
    }
    if (!shared) shared = std::make_shared<const std::string>(out ? std::string_view(*out) : message);
    f->message = shared;
    f->compressed = compressed;
  }
  return out;
}

void ChatSession::restore_one(const Frame& frame, std::string& out) {
  edit_frame_into(
      frame.flags, frame.payload, max_inflated_,
      [&](std::string_view message) { return restore_message(message, (frame.flags & kCompressed) != 0); }, out);
}

std::string ChatSession::restore_frame(std::string_view bytes) {
  if (auto frames = split_frames(bytes)) {
    std::string out;
    out.reserve(bytes.size() + 64);
    for (const Frame& f : *frames) restore_one(f, out);
    return out;
  }
  auto restored = restore_message(bytes, false);
  return restored ? std::move(*restored) : std::string(bytes);
}

std::string ChatSession::finish_frame(std::string_view bytes) {
  std::string restored = restore_frame(bytes);
  std::vector<Held> held;
  for (auto& [path, field] : fields_) {
    if (field.restorer.pending().empty()) continue;
    std::string text = field.restorer.finish(*engine_, scope_);
    if (!text.empty()) held.push_back(Held{&path, std::move(text)});
  }
  if (held.empty()) return restored;
  std::string out = place(std::move(restored), held);
  for (auto& [path, field] : fields_) field.message.reset();
  return out;
}

std::string ChatSession::place(std::string restored, std::vector<Held>& held) {
  auto into = [&](std::string_view message) -> std::optional<std::string> {
    std::optional<std::string> out;
    for (Held& h : held) {
      auto edited = edit_texts_at(out ? std::string_view(*out) : message, *h.path, [&](std::string_view text, bool last) {
        return last ? std::string(text) + h.text : std::string(text);
      });
      if (!edited) continue;
      out = std::move(*edited);
      h.placed = true;
    }
    return out;
  };
  auto frames = split_frames(restored);
  if (!frames) {
    // A bare body is one message and cannot take a frame of its own: the held text goes into its
    // last text of the same field. A message without that field (its text came in frames before)
    // gets the field added at its end, nested as the path says: a protobuf reader merges a field
    // written after the rest into the message, so the text lands where its field belongs and
    // nothing else of the message changes. Bytes that are not a message stay as they came.
    auto out = into(restored);
    std::string message = out ? std::move(*out) : std::move(restored);
    if (!is_message(message)) return message;
    for (const Held& h : held) {
      if (!h.placed) message += field_holding(*h.path, h.text);
    }
    return message;
  }
  std::size_t last = frames->size();
  for (std::size_t i = 0; i < frames->size(); ++i) {
    if (((*frames)[i].flags & kEndOfStream) == 0) last = i;
  }
  std::string out;
  out.reserve(restored.size() + 64);
  auto own_frames = [&] {
    for (const Held& h : held) {
      if (!h.placed) append_own_frame(h, out);
    }
  };
  if (last == frames->size()) own_frames();  // only end-of-stream frames: the text goes before them
  for (std::size_t i = 0; i < frames->size(); ++i) {
    const Frame& f = (*frames)[i];
    if (i != last) {
      put_frame(f.flags, f.payload, out);
      continue;
    }
    edit_frame_into(f.flags, f.payload, max_inflated_, into, out);
    own_frames();
  }
  return out;
}

void ChatSession::append_own_frame(const Held& held, std::string& out) {
  const Field& field = fields_.find(*held.path)->second;
  if (!field.message) return;  // cannot happen: a field holds text only after a message carried it
  // The last message that carried the field, with the held text as that field's last text and
  // its other texts of the field emptied, so nothing already sent is sent twice.
  auto message = edit_texts_at(*field.message, *held.path, [&](std::string_view, bool last) {
    return last ? held.text : std::string();
  });
  const std::string& bytes = message ? *message : *field.message;
  // A frame may go uncompressed whatever the others are, so one that cannot be compressed still
  // goes out.
  std::optional<std::string> compressed;
  if (field.compressed) compressed = gzip(bytes);
  put_frame(compressed ? kCompressed : 0, compressed ? *compressed : bytes, out);
}

RewrittenBody ChatSession::restore_response(std::string_view body) {
  auto frames = split_frames(body);
  if (!frames) return RewrittenBody{finish_frame(body), report()};
  // The last data frame is finished; with none, the first frame (which then passes unchanged
  // unless text is still held from an earlier call).
  std::size_t last = 0;
  for (std::size_t i = 0; i < frames->size(); ++i) {
    if (((*frames)[i].flags & kEndOfStream) == 0) last = i;
  }
  std::string out;
  out.reserve(body.size() + 64);
  std::string one;
  for (std::size_t i = 0; i < frames->size(); ++i) {
    const Frame& f = (*frames)[i];
    one.clear();
    put_frame(f.flags, f.payload, one);
    if (i == last) {
      out += finish_frame(one);
    } else if (f.flags & kEndOfStream) {
      out += one;
    } else {
      out += restore_frame(one);
    }
  }
  return RewrittenBody{std::move(out), report()};
}

kelp_engine::Report ChatSession::report() const {
  kelp_engine::Report r = whole_;
  for (const auto& [path, field] : fields_) r.merge(field.restorer.report());
  return r;
}

}  // namespace kelp_adapters::claude_web
