// The Messages stream rewriter over random event sequences. Each text or tool block's output, put
// together, must be exactly the restoration of its input put together (nothing lost, nothing
// doubled, whatever the cuts), where an event passed on unchanged releases what every block held
// (so text keeps its order) and so ends a piece restored on its own; events that carry no block
// text must pass unchanged, a ping or an event without data releasing nothing.
#include <boost/json.hpp>
#include <map>

#include "adapters/anthropic.h"
#include "adapters/fuzz_support.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::fuzz_support;
namespace bj = boost::json;

struct Open {
  bool tool = false;
  std::string in, out;
};

void close(Open& o) { check(o.out == (o.tool ? restore_escaped(o.in) : restore_plain(o.in))); }

// Adds the text of the delta events in `events` to the blocks they name.
void take(const std::vector<SseEvent>& events, std::size_t count, std::map<std::uint64_t, Open>& open) {
  for (std::size_t i = 0; i < count; ++i) {
    auto v = kelp_text::json::parse(events[i].data);
    check(v && v->is_object());
    const bj::object& o = v->get_object();
    check(o.at("type") == "content_block_delta");
    auto it = open.find(o.at("index").to_number<std::uint64_t>());
    check(it != open.end());
    const bj::object& d = o.at("delta").get_object();
    it->second.out += std::string_view(d.at(it->second.tool ? "partial_json" : "text").get_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const bool tools = in.byte() & 1;
  auto rw = anthropic::MESSAGES.stream_rewriter(world().ctx(tools));
  std::map<std::uint64_t, Open> open;

  while (!in.empty()) {
    const int op = in.byte() % 11;
    const std::uint64_t index = in.byte() % 4;
    const std::string ix = std::to_string(index);
    std::string text = in.text();
    std::string body;
    bool passes = false;
    switch (op) {
      case 0: body = R"({"type":"content_block_start","index":)" + ix + R"(,"content_block":{"type":"text","text":""}})"; break;
      case 1:
        body = R"({"type":"content_block_start","index":)" + ix +
               R"(,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})";
        break;
      case 2:
        body = R"({"type":"content_block_start","index":)" + ix +
               R"(,"content_block":{"type":"thinking","thinking":"","signature":""}})";
        break;
      case 3:
        body = R"({"type":"content_block_delta","index":)" + ix + R"(,"delta":{"type":"text_delta","text":)" +
               json_string(text) + "}}";
        break;
      case 4:
        body = R"({"type":"content_block_delta","index":)" + ix +
               R"(,"delta":{"type":"input_json_delta","partial_json":)" + json_string(text) + "}}";
        break;
      case 5: body = R"({"type":"content_block_stop","index":)" + ix + "}"; break;
      case 6:
        body = R"({"type":"content_block_delta","index":)" + ix + R"(,"delta":{"type":"thinking_delta","thinking":)" +
               json_string(text) + "}}";
        passes = true;
        break;
      case 7: {
        static constexpr std::string_view kPlain[] = {
            R"({"type": "ping"})", R"({"type":"message_stop"})",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":"[EMAIL_1]"},"usage":{"output_tokens":9}})",
            R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded [EMAIL_1]"}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"Eq[EMAIL_1]"}})"};
        body = kPlain[in.byte() % std::size(kPlain)];
        passes = true;
        break;
      }
      case 8:  // not JSON: a cut or garbled line
        body = text;
        for (char& c : body) c = c == '\n' ? ' ' : c;
        passes = true;
        break;
      case 9:
        body = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":)" + json_string(text) + "}}";
        passes = true;
        break;
      default:
        body = R"({"type":"content_block_delta","index":)" + ix + R"(,"delta":{"type":"new_delta","x":)" +
               json_string(text) + "}}";
        passes = true;
        break;
    }
    auto it = open.find(index);
    const bool block_text = (op == 3 || op == 4) && it != open.end() && it->second.tool == (op == 4);
    // Block text for a block that is not open (or of the other kind) passes as it came.
    if (op == 3 || op == 4) passes = !block_text;
    const bool releases = passes && !body.empty() && body != R"({"type": "ping"})";
    const Sent s = send(*rw, "event: e\n: comment\ndata: " + body + "\n\n", in, passes && !releases);
    const auto& [sent, out] = s;
    if (releases) {
      take(out, released_before(s), open);
      for (auto& [i, o] : open) {
        close(o);
        o.in.clear();
        o.out.clear();
      }
    }
    if (passes) continue;
    if (block_text) {
      it->second.in += text;
      check(out.size() <= 1);
      take(out, out.size(), open);
      continue;
    }
    if (op <= 2 || op == 5) {
      // A start or a stop: first what the block at the index still held, then the event.
      check(!out.empty() && out.size() <= 2);
      if (op == 5) check(out.back() == sent);
      take(out, out.size() - 1, open);
      if (it != open.end()) {
        close(it->second);
        open.erase(it);
      } else {
        check(out.size() == 1);
      }
      if (op == 0 || (op == 1 && tools)) open[index] = Open{op == 1, "", ""};
    }
  }
  const auto rest = rw->on_end();
  take(rest, rest.size(), open);
  for (auto& [index, o] : open) close(o);
  check(rw->on_end().empty());
  return 0;
}
