// The Chat Completions stream rewriter over random chunk sequences. Per choice, the content and
// refusal text sent on, put together, must be exactly the restoration of what came in; tool-call
// arguments must come out restored whole (or untouched with the flag off); error chunks and lines
// that are not JSON pass unchanged, after everything held (an error) or the held text (other
// lines), which ends a piece of text restored on its own.
#include <boost/json.hpp>
#include <map>

#include "adapters/anthropic.h"
#include "adapters/fuzz_support.h"
#include "adapters/openai_chat.h"
#include "text/unicode.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::fuzz_support;
namespace bj = boost::json;

struct Open {
  std::string content_in, content_out, refusal_in, refusal_out;
  std::map<std::uint64_t, std::string> args_in, args_out;
};

bool tools = false;

void close(Open& o) {
  check(o.content_out == restore_plain(o.content_in));
  check(o.refusal_out == restore_plain(o.refusal_in));
  for (auto& [t, text] : o.args_in) {
    Report ignored;
    check(o.args_out[t] == (tools ? anthropic::restore_args(world().ctx(true), text, ignored) : text));
  }
}

void take(const std::vector<SseEvent>& events, std::map<std::uint64_t, Open>& open) {
  for (const SseEvent& e : events) {
    if (kelp_text::unicode::trim(e.data) == "[DONE]") continue;
    auto v = kelp_text::json::parse(e.data);
    if (!v || !v->is_object()) continue;
    const bj::value* choices = v->get_object().if_contains("choices");
    if (choices == nullptr) continue;
    for (const bj::value& c : choices->get_array()) {
      const bj::object& element = c.get_object();
      const bj::object* delta = element.at("delta").if_object();
      if (delta == nullptr) continue;
      Open& o = open[element.at("index").to_number<std::uint64_t>()];
      if (auto* t = delta->if_contains("content"); t && t->is_string()) o.content_out += std::string_view(t->get_string());
      if (auto* t = delta->if_contains("refusal"); t && t->is_string()) o.refusal_out += std::string_view(t->get_string());
      if (auto* calls = delta->if_contains("tool_calls")) {
        for (const bj::value& call : calls->get_array()) {
          const bj::string& a = call.at("function").at("arguments").get_string();
          o.args_out[call.at("index").to_number<std::uint64_t>()] += std::string_view(a);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  tools = in.byte() & 1;
  auto rw = openai_chat::CHAT_COMPLETIONS.stream_rewriter(world().ctx(tools));
  std::map<std::uint64_t, Open> open;
  const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[)";

  while (!in.empty()) {
    const int op = in.byte() % 9;
    const std::uint64_t choice = in.byte() % 3;
    const std::uint64_t call = in.byte() % 2;
    const std::string text = in.text();
    const std::string finish = (in.byte() % 4 == 0) ? "\"stop\"" : "null";
    std::string delta;
    std::string body;
    bool passes = false;
    switch (op) {
      case 0: delta = R"({"role":"assistant","content":)" + json_string(text) + "}"; break;
      case 1: delta = R"({"content":)" + json_string(text) + "}"; break;
      case 2: delta = R"({"refusal":)" + json_string(text) + "}"; break;
      case 3:
        delta = R"({"tool_calls":[{"index":)" + std::to_string(call) + R"(,"id":"call_1","type":"function","function":{"name":"f","arguments":)" +
                json_string(text) + "}}]}";
        break;
      case 4:
        delta = R"({"tool_calls":[{"index":)" + std::to_string(call) + R"(,"function":{"arguments":)" + json_string(text) + "}}]}";
        break;
      case 5: delta = "{}"; break;
      case 6: body = "[DONE]"; break;
      case 7:
        body = R"({"error":{"message":)" + json_string(text) + R"(,"type":"server_error"}})";
        passes = true;
        break;
      default:
        body = text;
        for (char& c : body) c = c == '\n' ? ' ' : c;
        if (kelp_text::json::parse(body) || kelp_text::unicode::trim(body) == "[DONE]") body = "x";
        passes = true;
        break;
    }
    if (!delta.empty()) {
      body = head + R"({"index":)" + std::to_string(choice) + R"(,"delta":)" + delta + R"(,"logprobs":null,"finish_reason":)" +
             finish + "}]" + (in.byte() % 8 == 0 ? R"(,"usage":{"total_tokens":3})" : "") + "}";
      Open& o = open[choice];
      if (op == 0 || op == 1) o.content_in += text;
      if (op == 2) o.refusal_in += text;
      if (op == 3 || op == 4) o.args_in[call] += text;
    }
    const bool releases = passes && !body.empty();
    const Sent s = send(*rw, "data: " + body + "\n\n", in, passes && !releases);
    const auto& [sent, out] = s;
    if (releases) {
      take(std::vector<SseEvent>(out.begin(), out.begin() + released_before(s)), open);
      for (auto& [c, o] : open) {
        if (op == 7) {
          close(o);
          continue;
        }
        check(o.content_out == restore_plain(o.content_in));
        check(o.refusal_out == restore_plain(o.refusal_in));
        o.content_in.clear();
        o.content_out.clear();
        o.refusal_in.clear();
        o.refusal_out.clear();
      }
      if (op == 7) open.clear();
    }
    if (passes) continue;
    take(out, open);
    if (op == 6) {
      check(!out.empty() && out.back() == sent);
      for (auto& [c, o] : open) close(o);
      open.clear();
    } else if (finish != "null") {
      auto it = open.find(choice);
      check(it != open.end());
      close(it->second);
      open.erase(it);
    }
  }
  take(rw->on_end(), open);
  for (auto& [c, o] : open) close(o);
  return 0;
}
