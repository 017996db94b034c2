// The Claude chat session's reply restoration over random replies of frames (plain, compressed,
// end of stream, ones that cannot be read). Handed over in any grouping of whole frames, the last
// data frame finished as a streaming caller does, the reply must come out byte for byte as
// restore_response gives it; and the text of each field path, put together over the frames,
// must be exactly the restoration of what the reply carried there (nothing lost, nothing doubled,
// nothing moved to another field). Every restored frame still holds the fields it was sent with.
#include <algorithm>
#include <map>
#include <variant>
#include <vector>

#include "adapters/claude_web_session.h"
#include "adapters/fuzz_support.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::claude_web;
using namespace kelp_adapters::fuzz_support;

using Path = std::vector<std::uint64_t>;

// Field paths a reply's texts sit at: a delta's text, a second text field, the message's id.
const Path kPaths[] = {{2, 2}, {2, 3}, {1}};

// The message and, in `shape`, its fields.
std::string message_with(const Path& path, std::string_view text, std::uint8_t extra, std::vector<WireNode>& shape) {
  std::string inner;
  put_bytes_field(path.back(), text, inner);
  std::vector<WireNode> fields{{path.back(), WireNode::text, 0, {}}};
  if (extra & 1) {  // an opaque varint beside the text
    put_varint(4 << 3, inner);
    put_varint(extra, inner);
    fields.push_back({4, WireNode::varint, extra, {}});
  }
  for (std::size_t i = path.size() - 1; i-- > 0;) {
    std::string outer;
    put_bytes_field(path[i], inner, outer);
    inner = std::move(outer);
    fields = {{path[i], WireNode::message, 0, std::move(fields)}};
  }
  shape = std::move(fields);
  return inner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::string reply;
  std::map<Path, std::string> sent;  // text per path as the reply carries it
  std::vector<std::size_t> starts;  // where each frame begins
  std::vector<bool> is_data;
  std::vector<std::vector<WireNode>> shapes;  // the fields of each frame's message
  bool read_as_message = false;               // a text also reads as a message holding a text
  while (!in.empty() && starts.size() < 64) {
    const int kind = in.byte() % 8;
    starts.push_back(reply.size());
    is_data.push_back(kind != 6);
    if (kind < 6) {
      const Path& path = kPaths[in.byte() % std::size(kPaths)];
      const std::string text = in.text();
      // A text made of printable pieces; a message without it at all now and then.
      std::vector<WireNode> shape{{4, WireNode::varint, 1, {}}};
      const std::string message =
          kind == 5 ? std::string("\x20\x01", 2) : message_with(path, text, in.byte(), shape);
      shapes.push_back(std::move(shape));
      if (kind != 5) sent[path] += text;
      // Printable bytes that read wholly as a message holding a text are taken for that message
      // (a short nested message is all printable): their texts sit a level deeper.
      std::string alone;
      put_bytes_field(1, text, alone);
      if (kind != 5 && std::holds_alternative<Message>(parse_fields(alone)->front().value)) read_as_message = true;
      put_frame(kind & 1 ? kCompressed : 0, kind & 1 ? *gzip(message) : message, reply);
    } else if (kind == 6) {
      put_frame(kEndOfStream, "{}", reply);
      shapes.emplace_back();
    } else {
      put_frame(kCompressed, "not gzip", reply);  // passes as it came, carries no text
      shapes.emplace_back();
    }
  }
  if (starts.empty()) return 0;

  ChatSession whole(world().engine, world().scope);
  const std::string want = whole.restore_response(reply).body;

  // The caller's way: whole frames in groups; the last group begins at or before the last data
  // frame and is finished.
  std::size_t last_data = 0;
  for (std::size_t i = 0; i < is_data.size(); ++i) {
    if (is_data[i]) last_data = i;
  }
  ChatSession streamed(world().engine, world().scope);
  std::string got;
  Input cuts(data, size);
  std::size_t at = 0;
  while (at < last_data) {
    const std::size_t n = std::min<std::size_t>(last_data - at, 1 + cuts.byte() % 3);
    const std::size_t end = at + n < starts.size() ? starts[at + n] : reply.size();
    got += streamed.restore_frame(std::string_view(reply).substr(starts[at], end - starts[at]));
    at += n;
  }
  got += streamed.finish_frame(std::string_view(reply).substr(starts[at]));
  check(got == want);

  // Every frame still holds the fields it came with, read from the wire format alone; frames of
  // their own for held text come after the last data frame, each with the fields of one sent.
  // Per path, the restored text, read so, is the restoration of what was sent, whatever frames
  // it crossed.
  auto frames = split_frames(want);
  check(frames.has_value() && frames->size() >= shapes.size());
  const std::size_t extra = frames->size() - shapes.size();
  std::map<Path, std::string> restored;
  auto fields_fit = [&](const Frame& f, const std::vector<WireNode>& shape, bool collect) {
    auto message = f.flags & kCompressed ? gunzip(f.payload) : std::optional<std::string>(std::string(f.payload));
    return message && fits(*message, shape, collect ? &restored : nullptr);
  };
  for (std::size_t i = 0, j = 0; i < shapes.size(); ++i, ++j) {
    if (!shapes[i].empty()) check(fields_fit((*frames)[j], shapes[i], true));
    if (i != last_data) continue;
    for (std::size_t k = 0; k < extra; ++k) {
      const Frame& own = (*frames)[++j];
      auto shape = std::find_if(shapes.begin(), shapes.end(),
                                [&](const std::vector<WireNode>& s) { return !s.empty() && fields_fit(own, s, false); });
      check(shape != shapes.end());
      (void)fields_fit(own, *shape, true);
    }
  }
  if (!read_as_message) {
    for (const Path& p : kPaths) check(restored[p] == restore_plain(sent[p]));
  }
  return 0;
}
