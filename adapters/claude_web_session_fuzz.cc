// The Claude chat session's reply restoration over random replies of frames (plain, compressed,
// end of stream, ones that cannot be read). Handed over in any grouping of whole frames, the last
// data frame finished as a streaming caller does, the reply must come out byte for byte as
// restore_response gives it; and the text of each field path, put together over the frames,
// must be exactly the restoration of what the reply carried there (nothing lost, nothing doubled,
// nothing moved to another field).
#include <map>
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

std::string message_with(const Path& path, std::string_view text, std::uint8_t extra) {
  std::string inner;
  put_bytes_field(path.back(), text, inner);
  if (extra & 1) {  // an opaque varint beside the text
    put_varint(4 << 3, inner);
    put_varint(extra, inner);
  }
  for (std::size_t i = path.size() - 1; i-- > 0;) {
    std::string outer;
    put_bytes_field(path[i], inner, outer);
    inner = std::move(outer);
  }
  return inner;
}

// Texts of a message by path, appended to `by_path`.
void texts_by_path(std::string_view message, std::map<Path, std::string>& by_path) {
  for (const Path& p : kPaths) {
    edit_texts_at(message, p, [&](std::string_view t, bool) {
      by_path[p] += t;
      return std::string(t);
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::string reply;
  std::map<Path, std::string> sent;  // text per path as the reply carries it
  std::vector<std::size_t> starts;  // where each frame begins
  std::vector<bool> is_data;
  while (!in.empty() && starts.size() < 64) {
    const int kind = in.byte() % 8;
    starts.push_back(reply.size());
    is_data.push_back(kind != 6);
    if (kind < 6) {
      const Path& path = kPaths[in.byte() % std::size(kPaths)];
      const std::string text = in.text();
      // A text made of printable pieces; a message without it at all now and then.
      const std::string message = kind == 5 ? std::string("\x20\x01", 2) : message_with(path, text, in.byte());
      if (kind != 5) sent[path] += text;
      put_frame(kind & 1 ? kCompressed : 0, kind & 1 ? *gzip(message) : message, reply);
    } else if (kind == 6) {
      put_frame(kEndOfStream, "{}", reply);
    } else {
      put_frame(kCompressed, "not gzip", reply);  // passes as it came, carries no text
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

  // Per path, the restored text is the restoration of what was sent, whatever frames it crossed.
  auto frames = split_frames(want);
  check(frames.has_value());
  std::map<Path, std::string> restored;
  for (const Frame& f : *frames) {
    if (f.flags & kEndOfStream) continue;
    auto message = f.flags & kCompressed ? gunzip(f.payload) : std::optional<std::string>(std::string(f.payload));
    if (message) texts_by_path(*message, restored);
  }
  for (const Path& p : kPaths) check(restored[p] == restore_plain(sent[p]));
  return 0;
}
