#pragma once
// The OpenAI Chat Completions API: protocol members, parts that cannot be inspected, file parts,
// the privacy note as a message of its own, and the per-choice restoration of streamed chunks.
#include <map>
#include <unordered_map>

#include "adapters/adapter.h"
#include "adapters/protocol_policy.h"
#include "engine/stream.h"

namespace kelp_adapters::openai_chat {

// Identifiers, roles, names, routing members, the user's metadata and the data of file, image and
// audio parts are left alone; tool-call "arguments" are handed over as JSON text when
// `tool_arguments` is on and left alone otherwise.
const ProtocolPolicy& chat_policy(bool tool_arguments);

class ChatCompletions final : public Adapter {
 public:
  std::string_view name() const override { return "openai_chat"; }
  ProviderKind provider() const override { return ProviderKind::open_ai; }
  const KeyPolicy& request_policy() const override { return chat_policy(true); }
  const KeyPolicy& response_policy(bool restore_tool_arguments) const override {
    return chat_policy(restore_tool_arguments);
  }
  bool unsupported_part(const boost::json::object& object) const override;
  HintShape hint_shape() const override { return {.head = {}, .list = "messages", .roles = {{{"developer", "system"}, {"user", ""}}}}; }
  std::optional<std::string> conversation_hint(const boost::json::value& body) const override;
  std::unique_ptr<StreamRewriter> stream_rewriter(RestoreCtx ctx) const override;
  boost::json::value error_body(ErrorKind kind, std::string_view message) const override;
  bool prepend_instruction(boost::json::value& body, std::string_view note) const override;
  std::optional<DocumentRef> inline_document(const boost::json::object& object) const override;
  void replace_document(boost::json::value& at, std::string_view markdown,
                        std::optional<std::string_view> name) const override;
};

extern const ChatCompletions CHAT_COMPLETIONS;

// The buffer of one choice of a streamed answer.
struct Choice {
  kelp_engine::StreamRestorer content;
  kelp_engine::StreamRestorer refusal;
  std::map<std::uint64_t, std::string> arguments;  // by tool-call index
};

// Restores the text of every choice as it streams, holding back only a possible beginning of a
// placeholder; what is held goes out in a chunk of its own before the chunk that finishes the
// choice (or before "[DONE]", an error chunk, other data passed on unchanged, or at the end).
// Tool-call arguments, when restored, are held whole and sent restored as one JSON text when the
// choice finishes (or at "[DONE]", an error, or the end).
class ChatStream final : public StreamRewriter {
 public:
  explicit ChatStream(RestoreCtx ctx);
  ~ChatStream() override;
  std::vector<SseEvent> on_event(SseEvent event) override;
  std::vector<SseEvent> on_end() override { return flush_all(); }
  const Report& report() const override { return report_; }
  std::uint64_t unknown_events() const override { return unknown_; }

 private:
  void rewrite_delta(std::uint64_t index, boost::json::object& delta);
  std::optional<SseEvent> flush_choice(std::uint64_t index);
  // A chunk with what the choice holds, restored (the arguments too when `arguments` is set);
  // none when it holds nothing.
  std::optional<SseEvent> held_chunk(std::uint64_t index, Choice& choice, bool arguments);
  std::vector<std::uint64_t> open_choices() const;  // ascending
  std::vector<SseEvent> flush_all();

  RestoreCtx ctx_;
  // "id", "object", "created", "model", "system_fingerprint", "service_tier" as last seen, in
  // the order first seen: the frame of every chunk made here.
  std::unique_ptr<boost::json::object> template_;
  std::unordered_map<std::uint64_t, Choice> choices_;
  Report report_;
  std::uint64_t unknown_ = 0;
};

// Whether a choice has nothing left to say: no finish_reason, no logprobs, and a delta whose
// members are all null (or empty "content" and "refusal").
bool is_empty_choice(const boost::json::object& choice);

}  // namespace kelp_adapters::openai_chat
