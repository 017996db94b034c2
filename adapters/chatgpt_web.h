#pragma once
// The ChatGPT web app's own calls to its back end: which requests send a message (their body is
// redacted before it leaves), which read one stored conversation or the conversation list (those
// replies are restored before the page sees them), the key policy of a sent message, and the
// restoration of stored records, list titles and the patch-style event stream of a reply.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/sse.h"
#include "adapters/sse_reply.h"
#include "adapters/web_body.h"
#include "engine/kind.h"
#include "engine/report.h"
#include "engine/stream.h"
#include "engine/walk.h"
#include "platform/expected.h"

namespace kelp_engine {
class Engine;
struct Restored;
}  // namespace kelp_engine

namespace kelp_adapters::chatgpt_web {

// POST (any letter case) of exactly "/backend-api/conversation", "/backend-api/f/conversation"
// or either followed by "/prepare", the query cut off; a trailing "/" is not a send.
bool is_send(std::string_view method, std::string_view path);
// GET of one stored conversation below "/backend-api/conversation/" or
// "/backend-api/conversations/": the id, with a trailing "/messages" dropped; none when it is
// empty, holds a "/" or is "prepare". A view into `path`.
std::optional<std::string_view> conversation_record_id(std::string_view method, std::string_view path);
// GET of exactly "/backend-api/conversations" (any query): the conversation list.
bool is_sidebar(std::string_view method, std::string_view path);

// The send body's "conversation_id" when it is a non-empty string.
std::optional<std::string> request_conversation_id(const boost::json::value& body);
// Whether a part under "messages" or "partial_query" is a string that is not blank.
bool has_user_text(const boost::json::value& body);
// Sets `flag` when the value (an array of, or one, object with "content" -> "parts") holds a
// non-blank string part; other members are not visited.
void visit_parts(const boost::json::value& value, bool& flag);

// Walks "messages", "content", "parts", "text" and "partial_query"; every other member (ids,
// metadata, model) is left alone.
class RequestPolicy final : public kelp_engine::KeyPolicy {
 public:
  kelp_engine::KeyAction action(const boost::json::object& object, std::string_view key) const override;
  bool reads_object() const override { return false; }
};
const RequestPolicy& request_policy();

// Redacts a send body in place; on failure the display text of the engine's error, and the body
// must be taken as not redacted.
kelp::expected<kelp_engine::Report, std::string> redact_request(const kelp_engine::Engine& engine,
                                                                const kelp_engine::ScopeId& scope,
                                                                boost::json::value& body);

// A stored conversation with every string's placeholders put back, written compact; bytes that
// are not JSON come back as they are.
RewrittenBody restore_conversation(const kelp_engine::Engine& engine, const kelp_engine::ScopeId& scope,
                                   std::string_view bytes);

// Given a conversation id and a title, the title with its placeholders put back (in that
// conversation's scope).
using TitleRestorer = std::function<kelp_engine::Restored(std::string_view id, std::string_view title)>;
// The conversation list with each entry's "title" restored by `restore_title` for its "id"
// (both strings); written compact; bytes that are not JSON come back as they are.
RestoredList restore_sidebar(std::string_view bytes, const TitleRestorer& restore_title);

// Restores the placeholders of a streamed reply. The reply is a stream of server-sent events
// whose data are patch operations: a path ("p"), an operation ("o": "add", "replace", "append",
// "patch"...) and a value ("v"); an event without "p" and "o" continues the operation named
// last. Text appended to a path goes through a stream restorer of that path, so a placeholder cut
// over several appends is put back whole; held text is released as appends of our own whenever
// the stream moves on (the path replaced, something added at the root, a patch of something else,
// the end marker, an event passed on as it came, the end). Because those appends change which
// operation the page takes as current, a later event that names no operation gets "p" and "o"
// written into it when the page would otherwise apply it elsewhere. Every other JSON is restored
// whole. Never fails.
class ReplyStream final : public SseReply {
 public:
  ReplyStream(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope);

  // Everything restored so far, the restorers still holding text included.
  kelp_engine::Report report() const;

  // The conversation id the stream revealed, once seen.
  const std::optional<std::string>& conversation_id() const { return conversation_id_; }
  // Delta events that named no operation while none was known yet.
  std::uint64_t unknown_events() const { return unknown_events_; }

 private:
  using Op = std::pair<std::string, std::string>;  // path, operation

  void on_event(SseEvent event, std::vector<SseEvent>& out) override;
  void flush(std::vector<SseEvent>& out) override { flush_all(out); }
  boost::json::value apply_op(const std::string& path, std::string_view op, boost::json::value value,
                              std::vector<SseEvent>& events);
  void flush_all(std::vector<SseEvent>& out);
  std::optional<std::string> finish_path(const std::string& path);
  void restore_whole(boost::json::value& value);

  kelp_engine::ScopeId scope_;
  std::optional<Op> last_in_;
  std::optional<Op> last_out_;
  std::optional<std::string> conversation_id_;
  std::shared_ptr<const kelp_engine::Engine> engine_;
  std::map<std::string, kelp_engine::StreamRestorer, std::less<>> restorers_;
  kelp_engine::Report stream_report_;
  std::uint64_t unknown_events_ = 0;
};

// The event that releases held text of one path: named "delta", data {"p":path,"o":"append","v":text}.
SseEvent append_event(std::string_view path, std::string_view text);

}  // namespace kelp_adapters::chatgpt_web
