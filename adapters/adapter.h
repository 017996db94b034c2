#pragma once
// The wire knowledge of one provider API, behind one interface: which members of a body are
// scanned, which parts cannot be inspected, what names the conversation, how a refusal looks,
// where the privacy note and inline documents go, and how a streamed answer is restored event by
// event. Adapters are stateless statics shared by every request; per-answer state lives in the
// stream rewriter each answer gets.
#include <boost/json/fwd.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/sse.h"
#include "engine/kind.h"
#include "engine/report.h"
#include "engine/walk.h"

namespace kelp_engine {
class Engine;
}

namespace kelp_adapters {

using kelp_engine::KeyPolicy;
using kelp_engine::Report;

enum class ProviderKind : std::uint8_t { anthropic = 0, open_ai = 1 };

// The kind of a refusal or failure turned into an error body; the numbers are what callers pass.
enum class ErrorKind : std::uint8_t {
  invalid_request = 0,  // a body that is not (valid) JSON
  unsupported = 1,      // content that cannot be inspected, an unreadable document, an unknown route
  too_large = 2,        // a body over the size limit
  upstream = 3,         // the provider cannot be reached or its answer was cut off
  internal = 4,         // redaction or name detection failed
  refused = 5,          // paused, or the provider is turned off
};

// What restoring one answer needs; made by the caller per answer.
struct RestoreCtx {
  kelp_engine::ScopeId scope;  // where the request was redacted
  std::shared_ptr<const kelp_engine::Engine> engine;
  bool restore_tool_arguments = true;  // also put real values into tool-call arguments and inputs
};

// Restores one streamed answer event by event. One per answer, driven by one task at a time.
// Never fails: an event it cannot read goes on unchanged.
class StreamRewriter {
 public:
  virtual ~StreamRewriter() = default;
  // The events to send in place of this one, in order: none, the event, a changed copy, or more.
  virtual std::vector<SseEvent> on_event(SseEvent event) = 0;
  // After the last upstream event: the text still held back.
  virtual std::vector<SseEvent> on_end() = 0;
  virtual const Report& report() const = 0;
  // Events the rewriter did not understand.
  virtual std::uint64_t unknown_events() const = 0;
  // The answer id learnt from the stream, when the API has one.
  virtual std::optional<std::string_view> response_id() const { return std::nullopt; }
};

// An inline document's base64 text (or data URL) and the file name the request gives; both view
// the body.
struct DocumentRef {
  std::string_view data;
  std::optional<std::string_view> name;
};

// Where a route's conversation hint comes from, so that a request's hint can be read as its bytes
// go by: a top-level member taken whole (`head`, first in the hint), then from the top-level
// member `list` either, with `roles` empty, its first element (or the member whole when it is not
// an array), or, for each role group in order, the "content" of the first object of the array
// whose "role" is a string in the group (the hint is then none unless `list` is an array).
struct HintShape {
  std::string_view head;
  std::string_view list;
  std::array<std::array<std::string_view, 2>, 2> roles{};  // groups; an unused name is ""
  // Whether the top-level "previous_response_id" names the response a request continues.
  bool continues_response = false;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The route name written to the activity log.
  virtual std::string_view name() const = 0;
  virtual ProviderKind provider() const = 0;
  virtual const KeyPolicy& request_policy() const = 0;
  virtual const KeyPolicy& response_policy(bool restore_tool_arguments) const = 0;
  // Content parts that cannot be inspected (images, audio, files not read as text): the objects
  // at any depth for which unsupported_part holds.
  std::uint64_t unsupported_parts(const boost::json::value& body) const;
  // Whether this object of a request is such a part. Reads no deeper than the members of the
  // object's own member objects: a request read without a document keeps no more of an object.
  virtual bool unsupported_part(const boost::json::object&) const { return false; }
  // conversation_hint's and previous_response_id's rules, for reading them without a document.
  virtual HintShape hint_shape() const { return {}; }
  // A text naming the conversation (see hint()); never sent anywhere.
  virtual std::optional<std::string> conversation_hint(const boost::json::value& body) const = 0;
  virtual std::optional<std::string> previous_response_id(const boost::json::value& body) const;
  virtual std::unique_ptr<StreamRewriter> stream_rewriter(RestoreCtx ctx) const = 0;
  virtual bool is_generic() const { return false; }
  // A refusal in the provider's own error shape.
  virtual boost::json::value error_body(ErrorKind kind, std::string_view message) const = 0;
  // Restores a whole answer in place under response_policy(ctx.restore_tool_arguments).
  virtual Report restore_response(const RestoreCtx& ctx, boost::json::value& body) const;
  // The member "model" when it is a string.
  virtual std::optional<std::string> model(const boost::json::value& body) const;
  // Places the privacy note; false when the body has no place for it (and is unchanged).
  virtual bool prepend_instruction(boost::json::value& body, std::string_view note) const = 0;
  // Whether this object of a request is an inline document; reads no deeper than
  // unsupported_part.
  virtual std::optional<DocumentRef> inline_document(const boost::json::object& object) const = 0;
  // Puts a read document's text in place of the value found at its path.
  virtual void replace_document(boost::json::value& at, std::string_view markdown,
                                std::optional<std::string_view> name) const = 0;
};

// The adapter of a request: every Anthropic path is Messages; OpenAI paths are matched exactly
// after their leading slashes (no query string), anything unknown is the generic adapter.
const Adapter& route(bool is_openai, std::string_view path);

}  // namespace kelp_adapters
