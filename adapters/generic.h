#pragma once
// The fallback for OpenAI paths whose format is not known here (embeddings, moderations, files):
// every member but a few protocol ones is scanned, and a streamed answer is restored one whole
// event at a time. Also the OpenAI-shaped error body every OpenAI route uses.
#include "adapters/adapter.h"

namespace kelp_adapters::generic {

// Leaves "id", "role", "type", "user", "model", "usage", "object", "created", "metadata" and
// "encoding_format" alone wherever they stand; walks everything else.
class GenericPolicy final : public KeyPolicy {
 public:
  kelp_engine::KeyAction action(const boost::json::object& object, std::string_view key) const override;
  bool reads_object() const override { return false; }
};

class Generic final : public Adapter {
 public:
  constexpr explicit Generic(ProviderKind provider) : provider_(provider) {}

  std::string_view name() const override { return "generic"; }
  ProviderKind provider() const override { return provider_; }
  const KeyPolicy& request_policy() const override;
  const KeyPolicy& response_policy(bool) const override { return request_policy(); }
  std::optional<std::string> conversation_hint(const boost::json::value&) const override { return std::nullopt; }
  std::unique_ptr<StreamRewriter> stream_rewriter(RestoreCtx ctx) const override;
  bool is_generic() const override { return true; }
  boost::json::value error_body(ErrorKind kind, std::string_view message) const override;
  bool prepend_instruction(boost::json::value&, std::string_view) const override { return false; }
  std::optional<DocumentRef> inline_document(const boost::json::object&) const override { return std::nullopt; }
  void replace_document(boost::json::value&, std::string_view, std::optional<std::string_view>) const override {}

 private:
  ProviderKind provider_;
};

// The generic adapter of the OpenAI route.
extern const Generic OPENAI;

// Each JSON event restored whole (and counted as unknown); anything else passes unchanged.
// Nothing is held back, so a placeholder cut over two events stays cut.
class WholeEvents final : public StreamRewriter {
 public:
  explicit WholeEvents(RestoreCtx ctx) : ctx_(std::move(ctx)) {}
  std::vector<SseEvent> on_event(SseEvent event) override;
  std::vector<SseEvent> on_end() override { return {}; }
  const Report& report() const override { return report_; }
  std::uint64_t unknown_events() const override { return unknown_; }

 private:
  RestoreCtx ctx_;
  Report report_;
  std::uint64_t unknown_ = 0;
};

// {"error":{"message":..,"type":..,"param":null,"code":null}}
boost::json::value openai_error(ErrorKind kind, std::string_view message);

}  // namespace kelp_adapters::generic
