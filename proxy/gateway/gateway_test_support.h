#pragma once
// A running gateway for end-to-end tests: a core on a temporary directory whose two providers are
// one loopback fake, the server on a system-chosen port, and an HTTP client to talk to it. The
// fake answers like the three provider APIs (whole JSON and server-sent events, with a text and a
// tool call that repeat the placeholder the request carried), cut into small pieces so that
// events and placeholders arrive split.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "adapters/sse.h"
#include "net/test_support.h"
#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "proxy/http/runtime.h"
#include "proxy/gateway/serve.h"
#include "testing/http_server.h"
#include "text/json.h"

namespace kelp_proxy::test_support {

namespace bj = boost::json;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;

inline constexpr std::string_view kValue = "ann@example.com";
inline const std::string kPrompt = "Write to ann@example.com today";

enum class Api { messages, chat, responses };

inline std::string_view path_of(Api api) {
  switch (api) {
    case Api::messages: return "/anthropic/v1/messages";
    case Api::chat: return "/openai/v1/chat/completions";
    case Api::responses: return "/openai/v1/responses";
  }
  return "";
}

inline std::string_view name_of(Api api) {
  switch (api) {
    case Api::messages: return "anthropic_messages";
    case Api::chat: return "openai_chat";
    case Api::responses: return "openai_responses";
  }
  return "";
}

// The request a client of `api` sends with kPrompt.
inline std::string request_body(Api api, bool stream, std::string_view prompt = kPrompt) {
  bj::object o;
  o["model"] = api == Api::messages ? "claude-test" : "gpt-test";
  if (api == Api::messages) o["max_tokens"] = 100;
  o["stream"] = stream;
  if (api == Api::responses) {
    o["input"] = prompt;
  } else {
    bj::array messages;
    messages.push_back(bj::object{{"role", "user"}, {"content", prompt}});
    o["messages"] = std::move(messages);
  }
  return kelp_text::json::write(o);
}

// The first "[EMAIL_n]" in `body`, or "" when there is none.
inline std::string placeholder_in(std::string_view body) {
  const auto at = body.find("[EMAIL_");
  if (at == std::string_view::npos) return "";
  const auto end = body.find(']', at);
  return end == std::string_view::npos ? "" : std::string(body.substr(at, end - at + 1));
}

inline std::string text_for(std::string_view value) { return "Write to " + std::string(value) + " today"; }
inline std::string args_for(std::string_view value) { return R"({"to":")" + std::string(value) + R"("})"; }

inline std::string js(std::string_view s) {
  std::string out;
  kelp_text::json::write_string(s, out);
  return out;
}

inline std::vector<std::string> cut(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += n) out.emplace_back(s.substr(i, n));
  return out;
}

inline std::string event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// The provider's whole answer, with `p` (a placeholder) in its text and tool call.
inline std::string whole_answer(Api api, std::string_view p) {
  const std::string text = text_for(p), args = args_for(p);
  switch (api) {
    case Api::messages:
      return R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-test","content":[{"type":"text","text":)" +
             js(text) + R"(},{"type":"tool_use","id":"toolu_01","name":"send_mail","input":)" + args +
             R"(}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":9}})";
    case Api::chat:
      return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":)" +
             js(text) + R"(,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"send","arguments":)" +
             js(args) + R"(}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":9,"total_tokens":14}})";
    case Api::responses:
      return R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-test","output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":)" +
             js(text) + R"(,"annotations":[]}]},{"type":"function_call","id":"fc_1","call_id":"call_1","name":"send","arguments":)" +
             js(args) + R"(,"status":"completed"}]})";
  }
  return "";
}

// The provider's streamed answer: the text in pieces of 4 bytes, the arguments in pieces of 5.
inline std::string streamed_answer(Api api, std::string_view p) {
  const std::string text = text_for(p), args = args_for(p);
  std::string out;
  switch (api) {
    case Api::messages:
      out += event("message_start",
                   R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-test","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})");
      out += event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
      for (const std::string& t : cut(text, 4))
        out += event("content_block_delta",
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + js(t) + "}}");
      out += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
      out += event("content_block_start",
                   R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"send_mail","input":{}}})");
      for (const std::string& a : cut(args, 5))
        out += event("content_block_delta",
                     R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":)" + js(a) +
                         "}}");
      out += event("content_block_stop", R"({"type":"content_block_stop","index":1})");
      out += event("message_delta",
                   R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":9}})");
      out += event("message_stop", R"({"type":"message_stop"})");
      return out;
    case Api::chat: {
      auto chunk = [](std::string_view delta, std::string_view finish = "null") {
        return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-test","choices":[{"index":0,"delta":)" +
               std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
      };
      out += chunk(R"({"role":"assistant","content":""})");
      for (const std::string& t : cut(text, 4)) out += chunk(R"({"content":)" + js(t) + "}");
      out += chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"send","arguments":""}}]})");
      for (const std::string& a : cut(args, 5))
        out += chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":)" + js(a) + "}}]}");
      out += chunk("{}", "\"tool_calls\"");
      out += "data: [DONE]\n\n";
      return out;
    }
    case Api::responses: {
      int seq = 0;
      auto ev = [&](std::string_view type, std::string_view rest) {
        return event(type, R"({"type":")" + std::string(type) + R"(","sequence_number":)" + std::to_string(seq++) + "," +
                               std::string(rest) + "}");
      };
      out += ev("response.created", R"("response":{"id":"resp_1","object":"response","status":"in_progress","output":[]})");
      for (const std::string& t : cut(text, 4))
        out += ev("response.output_text.delta", R"("item_id":"msg_1","output_index":0,"content_index":0,"delta":)" + js(t));
      out += ev("response.output_text.done", R"("item_id":"msg_1","output_index":0,"content_index":0,"text":)" + js(text));
      for (const std::string& a : cut(args, 5))
        out += ev("response.function_call_arguments.delta", R"("item_id":"fc_1","output_index":1,"delta":)" + js(a));
      out += ev("response.function_call_arguments.done", R"("item_id":"fc_1","output_index":1,"arguments":)" + js(args));
      out += ev("response.completed", R"("response":)" + whole_answer(Api::responses, p));
      return out;
    }
  }
  return out;
}

inline Api api_of(std::string_view target) {
  if (target.starts_with("/v1/messages")) return Api::messages;
  if (target.starts_with("/v1/responses")) return Api::responses;
  return Api::chat;
}

// A chunked answer of `bytes` in pieces of `piece` bytes.
inline Reply chunked(std::string_view type, std::string_view bytes, std::size_t piece = 7) {
  Reply r = Reply::chunked(200, {{"Content-Type", std::string(type)}});
  for (const std::string& c : cut(bytes, piece)) r.chunk(c);
  r.end_chunks();
  return r;
}

// The fake provider: answers each API like the real one, repeating the request's placeholder.
inline Reply provider(const SeenRequest& q) {
  const Api api = api_of(q.target);
  const std::string p = placeholder_in(q.body);
  if (q.body.find("\"stream\":true") != std::string::npos) return chunked("text/event-stream", streamed_answer(api, p));
  return Reply::full(200, whole_answer(api, p), {{"Content-Type", "application/json"}});
}

// What a client reads off an answer: the assistant's text and the tool call's arguments.
struct Reassembled {
  std::string text;
  std::string args;
  friend bool operator==(const Reassembled&, const Reassembled&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Reassembled& r) {
  return os << "{text=" << r.text << ", args=" << r.args << "}";
}

inline Reassembled reassemble(Api api, std::string_view body, bool streamed) {
  Reassembled r;
  if (!streamed) {
    auto v = kelp_text::json::parse(body);
    if (!v) return {"(not json) " + std::string(body), ""};
    switch (api) {
      case Api::messages:
        r.text = v->at("content").at(0).at("text").as_string();
        r.args = kelp_text::json::write(v->at("content").at(1).at("input"));
        break;
      case Api::chat:
        r.text = v->at("choices").at(0).at("message").at("content").as_string();
        r.args = v->at("choices").at(0).at("message").at("tool_calls").at(0).at("function").at("arguments").as_string();
        break;
      case Api::responses:
        r.text = v->at("output").at(0).at("content").at(0).at("text").as_string();
        r.args = v->at("output").at(1).at("arguments").as_string();
        break;
    }
    return r;
  }
  kelp_adapters::sse::SseParser parser;
  std::vector<kelp_adapters::SseEvent> events = parser.feed(body);
  if (auto last = parser.finish()) events.push_back(*last);
  for (const kelp_adapters::SseEvent& e : events) {
    auto v = kelp_text::json::parse(e.data);
    if (!v || !v->is_object()) continue;
    const bj::object& o = v->as_object();
    auto str = [](const bj::value* x) { return x && x->is_string() ? std::string(x->as_string()) : std::string(); };
    boost::system::error_code ec;
    switch (api) {
      case Api::messages:
        r.text += str(v->find_pointer("/delta/text", ec));
        r.args += str(v->find_pointer("/delta/partial_json", ec));
        break;
      case Api::chat:
        r.text += str(v->find_pointer("/choices/0/delta/content", ec));
        r.args += str(v->find_pointer("/choices/0/delta/tool_calls/0/function/arguments", ec));
        break;
      case Api::responses: {
        const std::string type = str(o.if_contains("type"));
        if (type == "response.output_text.delta") r.text += str(o.if_contains("delta"));
        if (type == "response.function_call_arguments.delta") r.args += str(o.if_contains("delta"));
        break;
      }
    }
  }
  return r;
}

inline ServerOptions server_limits(std::chrono::milliseconds head, std::chrono::milliseconds body,
                                   std::chrono::milliseconds write) {
  ServerOptions o;
  o.header_timeout = head;
  o.body_timeout = body;
  o.write_timeout = write;
  return o;
}

// Time limits short enough for tests of slow and broken clients.
inline ServerOptions quick_server() {
  return server_limits(std::chrono::milliseconds(500), std::chrono::milliseconds(500), std::chrono::seconds(2));
}

// Time limits for everything else: a test's client on a busy machine running the sanitizer
// build can take longer than half a second between connecting and its head, and the server
// would close on it unanswered.
inline ServerOptions patient_server() {
  return server_limits(std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30));
}

class Gateway {
 public:
  using Adjust = std::function<void(kelp_config::Settings&)>;

  explicit Gateway(kelp_testing::Handler fake_handler = provider, Adjust adjust = nullptr,
                   ServerOptions server = patient_server(), unsigned workers = 2,
                   std::function<void(CoreOptions&, Runtime&)> more = nullptr)
      : fake(std::move(fake_handler)), runtime(std::make_unique<Runtime>(workers, 2)) {
    kelp_config::Settings s = CoreFixture::settings();
    s.proxy.port = 0;
    s.providers.anthropic.upstream = fake.url("");
    s.providers.openai.upstream = fake.url("");
    s.network.outbound_proxy = kelp_config::OutboundProxy::none;
    if (adjust) adjust(s);
    CoreOptions o = fixture.options();
    o.clock = wall_clock_ms;
    o.activity.clock = wall_clock_ms;
    if (more) more(o, *runtime);
    auto started = Core::start(fixture.paths, config_of(s), std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    core = *started;
    std::promise<std::string> bound;
    ServeOptions so;
    so.server = server;
    so.blocking = runtime->blocking();
    so.listening = [&bound](const std::string& address, std::uint16_t) { bound.set_value(address); };
    boost::asio::co_spawn(runtime->executor(), serve(core, std::move(so)),
                          [](std::exception_ptr, kelp::expected<void, std::string> r) {
                            if (!r) ADD_FAILURE() << "serve: " << r.error();
                          });
    auto f = bound.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the gateway did not start";
      return;
    }
    address = f.get();
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    client = kelp_net::ClientBuilder().no_proxy().read_timeout(std::chrono::seconds(20)).build().value();
  }

  ~Gateway() {
    runtime.reset();  // first: the tasks' frames hold the core and record into it
  }

  std::string url(std::string_view path) const { return "http://" + address + std::string(path); }

  kelp_net::Fetched send(std::string method, std::string_view path, std::string body = {},
                         kelp_net::Headers headers = {{"content-type", "application/json"}}) {
    kelp_net::Request q;
    q.method = std::move(method);
    q.url = url(path);
    q.headers = std::move(headers);
    q.body = std::move(body);
    return kelp_net::run(kelp_net::fetch(client, std::move(q)));
  }
  kelp_net::Fetched post(std::string_view path, std::string body,
                         kelp_net::Headers headers = {{"content-type", "application/json"}}) {
    return send("POST", path, std::move(body), std::move(headers));
  }

  // The activity log's rows (up to 10,000), newest first, once `n` are there. The wait is for the
  // rows themselves: its bound (two minutes) only ends a test whose rows never come, never one on
  // a machine too busy to write them within seconds.
  std::vector<ActivityRecord> rows(std::size_t n = 0) {
    ActivityFilter all;
    all.limit = 10'000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      auto listed = core->activity.list(all);
      if (listed && listed->size() >= n) return *listed;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return core->activity.list(all).value_or(std::vector<ActivityRecord>{});
  }

  // Every request body the fake saw.
  std::string seen_bodies() const {
    std::string all;
    for (const SeenRequest& q : fake.seen()) all += q.body + "\n";
    return all;
  }

  kelp_testing::TestServer fake;
  CoreFixture fixture;
  std::shared_ptr<Core> core;
  std::unique_ptr<Runtime> runtime;
  std::string address;
  std::uint16_t port = 0;
  kelp_net::Client client = kelp_net::ClientBuilder().no_proxy().build().value();
};

}  // namespace kelp_proxy::test_support
