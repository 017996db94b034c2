#pragma once
// The Anthropic Messages API: which members carry text, which blocks cannot be inspected, the
// error shape, where the privacy note goes in the system prompt, base64 documents, and the
// event-by-event restoration of a streamed answer.
#include <map>

#include "adapters/adapter.h"
#include "engine/stream.h"

namespace kelp_adapters::anthropic {

// Thinking blocks, identifiers, roles, cache and routing members, tool names and the data of
// images and files given by address, id or base64 are left alone; tool inputs are walked whole
// when `tool_inputs` is on.
class MessagesPolicy final : public KeyPolicy {
 public:
  constexpr explicit MessagesPolicy(bool tool_inputs) : tool_inputs_(tool_inputs) {}
  kelp_engine::KeyAction action(const boost::json::object& object, std::string_view key) const override;

 private:
  bool tool_inputs_;
};

const MessagesPolicy& messages_policy(bool tool_inputs);

class Messages final : public Adapter {
 public:
  std::string_view name() const override { return "anthropic_messages"; }
  ProviderKind provider() const override { return ProviderKind::anthropic; }
  const KeyPolicy& request_policy() const override { return messages_policy(true); }
  const KeyPolicy& response_policy(bool restore_tool_arguments) const override {
    return messages_policy(restore_tool_arguments);
  }
  bool unsupported_part(const boost::json::object& object) const override;
  HintShape hint_shape() const override { return {.head = "system", .list = "messages", .roles = {{{"user", ""}}}}; }
  std::optional<std::string> conversation_hint(const boost::json::value& body) const override;
  std::unique_ptr<StreamRewriter> stream_rewriter(RestoreCtx ctx) const override;
  boost::json::value error_body(ErrorKind kind, std::string_view message) const override;
  bool prepend_instruction(boost::json::value& body, std::string_view note) const override;
  std::optional<DocumentRef> inline_document(const boost::json::object& object) const override;
  void replace_document(boost::json::value& at, std::string_view markdown,
                        std::optional<std::string_view> name) const override;
};

extern const Messages MESSAGES;

// The restoration state of one content block.
struct Block {
  enum class Kind : std::uint8_t { text, tool_input };
  Kind kind = Kind::text;
  kelp_engine::StreamRestorer restorer;
};

// Restores placeholders event by event, holding back per content block the text that could still
// grow into a placeholder; a block's held text goes out just before its content_block_stop, or at
// the end of the stream. Every block's held text also goes out before an event passed on
// unchanged (an error, message_stop, another block's delta), so the client reads text in the
// order it was written; only a ping, which carries none, does not release it.
class MessagesStream final : public StreamRewriter {
 public:
  explicit MessagesStream(RestoreCtx ctx) : ctx_(std::move(ctx)) {}
  std::vector<SseEvent> on_event(SseEvent event) override;
  std::vector<SseEvent> on_end() override;
  const Report& report() const override { return report_; }
  std::uint64_t unknown_events() const override { return unknown_; }

 private:
  std::optional<SseEvent> flush_block(std::uint64_t index);
  // A content_block_delta carrying a block's held text; none when the text is empty.
  static std::optional<SseEvent> held_event(std::uint64_t index, Block::Kind kind, std::string text);
  // What every block holds, restored, then the event.
  std::vector<SseEvent> passed_on(SseEvent event);
  void restore_json(boost::json::value& value);

  RestoreCtx ctx_;
  std::map<std::uint64_t, Block> blocks_;
  Report report_;
  std::uint64_t unknown_ = 0;
};

// One complete tool-argument text restored: JSON is restored inside and written back compact (as
// it came, byte for byte, when nothing in it was restored); other text (cut off, say) is restored
// as text with every value JSON-escaped. The work's report is merged into `report`.
std::string restore_args(const RestoreCtx& ctx, std::string_view text, Report& report);

}  // namespace kelp_adapters::anthropic
