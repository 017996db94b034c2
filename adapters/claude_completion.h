#pragma once
// The Claude web app's completion call: a JSON request to ".../chat_conversations/{id}/completion"
// (or "retry_completion") whose prompt and attachment texts are scanned, and a reply of
// server-sent events in two families: "completion" events carrying text in "completion", and
// events in the Anthropic Messages streaming form, which the Messages stream rewriter restores.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/sse.h"
#include "adapters/sse_reply.h"
#include "engine/kind.h"
#include "engine/report.h"
#include "engine/stream.h"
#include "engine/walk.h"
#include "platform/expected.h"

namespace kelp_engine {
class Engine;
}

namespace kelp_adapters::claude_completion {

// Walks "prompt", "attachments" and an attachment's "extracted_content"; every other member of
// the request stays as sent, however deep.
class RequestPolicy final : public kelp_engine::KeyPolicy {
 public:
  kelp_engine::KeyAction action(const boost::json::object& object, std::string_view key) const override;
  bool reads_object() const override { return false; }
};
const RequestPolicy& request_policy();

// Whether "prompt" holds more than white space, or an attachment carries a string
// "extracted_content" (even an empty one).
bool has_prompt(const boost::json::value& body);

// Redacts the request in place; on failure the display text of the engine's error, and the body
// must be taken as not redacted.
kelp::expected<kelp_engine::Report, std::string> redact_request(const kelp_engine::Engine& engine,
                                                                const kelp_engine::ScopeId& scope,
                                                                boost::json::value& body);

// The conversation id of a POST (any letter case) to ".../chat_conversations/{id}/completion" or
// ".../retry_completion", query cut off; a view into `path`.
std::optional<std::string_view> completion_conversation_id(std::string_view method, std::string_view path);

// Restores a completion reply as it streams. Text of "completion" events goes through one stream
// restorer and is released at a non-null "stop_reason", at "message_stop", before any other event
// but a keep-alive, or at the end; every other event goes to a Messages stream rewriter. Never
// fails.
class ReplyStream final : public SseReply {
 public:
  ReplyStream(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope);

  kelp_engine::Report report() const;
  std::uint64_t unknown_events() const;

 private:
  void on_event(SseEvent event, std::vector<SseEvent>& out) override;
  void flush(std::vector<SseEvent>& out) override;
  // The held completion text as an event of its own, if any.
  void release(std::vector<SseEvent>& out);

  kelp_engine::ScopeId scope_;
  kelp_engine::StreamRestorer restorer_;
  std::unique_ptr<StreamRewriter> inner_;
  std::shared_ptr<const kelp_engine::Engine> engine_;
};

}  // namespace kelp_adapters::claude_completion
