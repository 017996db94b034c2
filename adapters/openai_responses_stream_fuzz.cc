// The Responses stream rewriter over random event sequences. Per text stream, the deltas sent on
// (the synthetic ones included), put together, must be exactly the restoration of the deltas that
// came in; function-call arguments come out restored whole, also when the done event never comes;
// "error" events, lines that are not JSON and unknown delta events pass unchanged, after
// everything held (an error) or the held text (the others), which ends a piece of text restored
// on its own.
#include <boost/json.hpp>
#include <map>
#include <tuple>

#include "adapters/anthropic.h"
#include "adapters/fuzz_support.h"
#include "adapters/openai_responses.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::fuzz_support;
namespace bj = boost::json;

constexpr std::string_view kDeltas[] = {"response.output_text.delta", "response.refusal.delta",
                                        "response.reasoning_summary_text.delta", "response.reasoning_text.delta"};
constexpr std::string_view kDones[] = {"response.output_text.done", "response.refusal.done",
                                       "response.reasoning_summary_text.done", "response.reasoning_text.done"};
constexpr std::string_view kArgsDelta = "response.function_call_arguments.delta";

using Key = std::tuple<std::string, std::uint64_t, std::uint64_t>;
struct Stream {
  std::string in, out;
};

std::string restored_args(std::string_view text) {
  Report ignored;
  return anthropic::restore_args(world().ctx(true), text, ignored);
}

void take(const std::vector<SseEvent>& events, std::map<Key, Stream>& streams, std::map<std::uint64_t, Stream>& args) {
  for (const SseEvent& e : events) {
    auto v = kelp_text::json::parse(e.data);
    if (!v || !v->is_object()) continue;
    const bj::object& o = v->get_object();
    const bj::value* type = o.if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    const std::string_view t = type->get_string();
    const bj::value* delta = o.if_contains("delta");
    if (delta == nullptr || !delta->is_string()) continue;
    const std::uint64_t output = o.at("output_index").to_number<std::uint64_t>();
    if (t == kArgsDelta) {
      args[output].out += std::string_view(delta->get_string());
      continue;
    }
    if (std::find(std::begin(kDeltas), std::end(kDeltas), t) == std::end(kDeltas)) continue;
    const bj::value* ci = o.if_contains("content_index");
    if (ci == nullptr) ci = o.if_contains("summary_index");
    streams[Key(std::string(t), output, ci->to_number<std::uint64_t>())].out += std::string_view(delta->get_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const bool tools = in.byte() & 1;
  auto rw = openai_responses::RESPONSES.stream_rewriter(world().ctx(tools));
  std::map<Key, Stream> streams;
  std::map<std::uint64_t, Stream> args;

  while (!in.empty()) {
    const int op = in.byte() % 9;
    const int kind = in.byte() % 4;
    const std::uint64_t output = in.byte() % 3;
    const std::uint64_t content = in.byte() % 2;
    const std::string text = in.text();
    const std::string second = kind == 2 ? "summary_index" : "content_index";
    const std::string where = R"("item_id":"it_1","output_index":)" + std::to_string(output) + ",\"" + second +
                              "\":" + std::to_string(content);
    std::string body;
    bool passes = false;
    switch (op) {
      case 0:
      case 1:
        body = R"({"type":")" + std::string(kDeltas[kind]) + R"(","sequence_number":3,)" + where + R"(,"delta":)" +
               json_string(text) + "}";
        streams[Key(std::string(kDeltas[kind]), output, content)].in += text;
        break;
      case 2:
        body = R"({"type":")" + std::string(kDones[kind]) + R"(",)" + where + R"(,")" +
               (kind == 1 ? "refusal" : "text") + R"(":)" + json_string(text) + "}";
        break;
      case 3:
        body = R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":)" +
               std::to_string(output) + R"(,"delta":)" + json_string(text) + "}";
        if (tools) args[output].in += text; else passes = true;
        break;
      case 4:
        body = R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":)" +
               std::to_string(output) + (kind == 0 ? "" : R"(,"arguments":)" + json_string(text)) + "}";
        passes = !tools;
        break;
      case 5:
        body = R"({"type":"response.created","response":{"id":"resp_1","output":[{"type":"message","id":"m","content":[{"type":"output_text","text":)" +
               json_string(text) + "}]}]}}";
        break;
      case 6:
        body = R"({"type":"error","code":"server_error","message":)" + json_string(text) + "}";
        passes = true;
        break;
      case 7:
        body = R"({"type":"response.audio.delta","delta":)" + json_string(text) + "}";
        passes = true;
        break;
      default:
        body = text;
        for (char& c : body) c = c == '\n' ? ' ' : c;
        if (kelp_text::json::parse(body)) body = "x";
        passes = true;
        break;
    }
    const bool releases = passes && !body.empty();
    const Sent s = send(*rw, "event: e\ndata: " + body + "\n\n", in, passes && !releases);
    const auto& [sent, out] = s;
    if (releases) {
      take(std::vector<SseEvent>(out.begin(), out.begin() + released_before(s)), streams, args);
      for (auto& [key, st] : streams) {
        check(st.out == restore_plain(st.in));
        st.in.clear();
        st.out.clear();
      }
      if (op == 6) {
        for (auto& [o, st] : args) check(st.in.empty() || st.out == restored_args(st.in));
        args.clear();
      }
    }
    if (passes) continue;
    take(out, streams, args);
    if (op == 2) {
      auto it = streams.find(Key(std::string(kDeltas[kind]), output, content));
      if (it != streams.end()) {
        check(it->second.out == restore_plain(it->second.in));
        streams.erase(it);
      }
    }
    if (op == 4) {
      Stream& s = args[output];
      check(s.out == restored_args(kind == 0 ? std::string_view(s.in) : std::string_view(text)));
      args.erase(output);
    }
  }
  take(rw->on_end(), streams, args);
  for (auto& [key, s] : streams) check(s.out == restore_plain(s.in));
  for (auto& [output, s] : args) check(s.in.empty() || s.out == restored_args(s.in));
  return 0;
}
