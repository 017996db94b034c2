#pragma once
// The OpenAI Responses API: protocol members, parts that cannot be inspected, file parts, the
// privacy note in "instructions", the earlier answer a request continues, and the restoration of
// typed stream events.
#include <map>
#include <tuple>
#include <unordered_map>

#include "adapters/adapter.h"
#include "adapters/protocol_policy.h"
#include "engine/stream.h"

namespace kelp_adapters::openai_responses {

// Identifiers, roles, names, statuses, indexes, encrypted reasoning, the user's metadata and the
// data and addresses of images and files are left alone; function-call "arguments" are handed
// over as JSON text when `tool_arguments` is on and left alone otherwise.
const ProtocolPolicy& responses_policy(bool tool_arguments);

class Responses final : public Adapter {
 public:
  std::string_view name() const override { return "openai_responses"; }
  ProviderKind provider() const override { return ProviderKind::open_ai; }
  const KeyPolicy& request_policy() const override { return responses_policy(true); }
  const KeyPolicy& response_policy(bool restore_tool_arguments) const override {
    return responses_policy(restore_tool_arguments);
  }
  bool unsupported_part(const boost::json::object& object) const override;
  HintShape hint_shape() const override { return {.head = "instructions", .list = "input", .continues_response = true}; }
  std::optional<std::string> conversation_hint(const boost::json::value& body) const override;
  std::optional<std::string> previous_response_id(const boost::json::value& body) const override;
  std::unique_ptr<StreamRewriter> stream_rewriter(RestoreCtx ctx) const override;
  boost::json::value error_body(ErrorKind kind, std::string_view message) const override;
  bool prepend_instruction(boost::json::value& body, std::string_view note) const override;
  std::optional<DocumentRef> inline_document(const boost::json::object& object) const override;
  void replace_document(boost::json::value& at, std::string_view markdown,
                        std::optional<std::string_view> name) const override;
};

extern const Responses RESPONSES;

// Restores the four kinds of streamed text with synthetic deltas of held-back text before each
// done event (or before an event passed on unchanged, or at the end), the full texts of done
// events, and the whole JSON of lifecycle and structure events; function-call arguments, when
// restored, are held until their done event (or an error, or the end of the answer).
class ResponsesStream final : public StreamRewriter {
 public:
  explicit ResponsesStream(RestoreCtx ctx) : ctx_(std::move(ctx)) {}
  std::vector<SseEvent> on_event(SseEvent event) override;
  std::vector<SseEvent> on_end() override;
  const Report& report() const override { return report_; }
  std::uint64_t unknown_events() const override { return unknown_; }
  std::optional<std::string_view> response_id() const override;

  // (delta event type, output index, content index); ordered, so the end flushes in key order.
  // The type views a static table of the four delta types.
  using Key = std::tuple<std::string_view, std::uint64_t, std::uint64_t>;

 private:
  void restore_json(boost::json::value& value);
  // A delta event of the key's type carrying held text; none when the text is empty.
  static std::optional<SseEvent> held_delta(const Key& key, std::string text);
  // Every text stream's held text, restored, as delta events; the streams stay open.
  std::vector<SseEvent> release_text();

  RestoreCtx ctx_;
  std::optional<std::string> response_id_;
  std::map<Key, kelp_engine::StreamRestorer> restorers_;
  // Function-call argument text collected from delta events, by output index, with the first
  // delta event's members (compact JSON) and whether it had an event name: a stream cut before the
  // done event still sends the text in a delta event of the same shape.
  struct Arguments {
    std::string text;
    std::string frame;
    bool named = false;
  };
  std::map<std::uint64_t, Arguments> arguments_;
  Report report_;
  std::uint64_t unknown_ = 0;
};

}  // namespace kelp_adapters::openai_responses
