// The Claude completion reply stream over random replies mixing both event families. Any chunking
// must give the same bytes as the whole reply; the "completion" text sent on, put together, must
// be exactly the restoration of the text received, piece by piece between the points where held
// text must go out (a stop reason, message_stop, any event but a keep-alive, the end); and every
// event of the Messages family must come out whole (the Messages rewriter's own target checks its
// text).
#include <boost/json.hpp>

#include "adapters/claude_completion.h"
#include "adapters/fuzz_support.h"
#include "text/unicode.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::fuzz_support;
namespace bj = boost::json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::string wire;
  std::string open, expected;  // completion text received since the last release; restored so far
  auto release = [&] {
    expected += restore_plain(open);
    open.clear();
  };
  while (!in.empty()) {
    const int kind = in.byte() % 10;
    const std::string text = in.text();
    const std::string ix = std::to_string(in.byte() % 2);
    switch (kind) {
      case 0:
      case 1:
        wire += "event: completion\ndata: {\"type\":\"completion\",\"completion\":" + json_string(text) +
                ",\"stop_reason\":null,\"model\":\"claude-x\"}\n\n";
        open += text;
        break;
      case 2:
        wire += "event: completion\ndata: {\"type\":\"completion\",\"completion\":" + json_string(text) +
                ",\"stop_reason\":\"stop_sequence\"}\n\n";
        open += text;
        release();
        break;
      case 3: wire += "event: ping\ndata: {\"type\": \"ping\"}\n\n"; break;
      case 4: wire += ": keep-alive\n\n"; break;
      case 5:
        wire += "event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":" + json_string(text) + "}}\n\n";
        release();
        break;
      case 6: wire += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"; release(); break;
      case 7:
        wire += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" + ix +
                ",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
        release();
        break;
      case 8:
        wire += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + ix +
                ",\"delta\":{\"type\":\"text_delta\",\"text\":" + json_string(text) + "}}\n\n";
        release();
        break;
      default:
        wire += "data: {not json " + std::to_string(in.byte()) + "\n\n";
        release();
        break;
    }
  }
  release();

  const std::string got = same_in_any_chunking<claude_completion::ReplyStream>(wire, Input(data, size));

  sse::SseParser reader;
  std::string completion;
  for (const SseEvent& e : reader.feed(got)) {
    auto v = kelp_text::json::parse(e.data);
    if (!v || !v->is_object()) continue;
    const bj::object& o = v->get_object();
    const bj::value* type = o.if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "completion") continue;
    completion += std::string_view(o.at("completion").get_string());
  }
  check(!reader.finish());
  check(completion == expected);
  return 0;
}
