#include "proxy/gateway/handler.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "adapters/adapter.h"
#include "engine/json_tape.h"
#include "net/text.h"
#include "platform/memory_reuse.h"
#include "proxy/core/core.h"
#include "proxy/gateway/after_quiet.h"
#include "proxy/gateway/documents_step.h"
#include "proxy/gateway/headers.h"
#include "proxy/gateway/prepare.h"
#include "proxy/gateway/refusal.h"
#include "proxy/http/request_source.h"
#include "proxy/http/runtime.h"
#include "proxy/gateway/sse_stream.h"
#include "proxy/gateway/upstream_body.h"
#include "proxy/gateway/upstream_url.h"
#include "text/json.h"

namespace kelp_proxy::handler {

namespace bj = boost::json;
using kelp_adapters::Adapter;
using kelp_config::Mode;

namespace {

constexpr std::size_t kMiB = 1'048'576;

// The first content-type value when it is visible ASCII, else "".
std::string_view content_type(const kelp_net::Headers& headers) {
  auto type = kelp_net::find_header(headers, "content-type");
  if (!type || !visible_ascii(*type)) return {};
  return *type;
}

bool type_is(std::string_view type, std::string_view prefix) {
  return type.size() >= prefix.size() && kelp_net::iequals(type.substr(0, prefix.size()), prefix);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The whole body, or the upstream client's error text. What has come already is taken without
// a wait: a small answer is usually all there by the time its head is.
boost::asio::awaitable<kelp::expected<std::string, std::string>> read_all(kelp_net::Response& response) {
  std::string out;
  for (;;) {
    if (auto here = response.at_hand()) {
      if (!*here) co_return out;
      if (out.empty()) {
        out = std::move(**here);
      } else {
        out += **here;
      }
      continue;
    }
    auto piece = co_await response.next();
    if (!piece) co_return kelp::unexpected(std::move(piece.error().message));
    if (!*piece) co_return out;
    out += **piece;
  }
}

// In mode off a body declared no larger than this is taken in whole: one piece of a streamed
// body holds as much, and a streamed upload waits for a hand-over between the loop and the
// upstream client per piece, several turns of the loop before its first byte leaves.
constexpr std::uint64_t kWholeBody = 64 * 1024;

// Request bodies from this size on are followed by giving free memory back (see below).
constexpr std::size_t kLargeBody = 4 * kMiB;

// The allocator keeps what a large body used (its copies, the redaction's state) spread over its
// heaps, the free ends of the heaps of the threads that worked on it among them; once a second
// passes without another large body, the free pages go back to the system, so a burst of them
// does not leave the process at its peak.
void large_body_done(const boost::asio::any_io_executor& executor) {
  static AfterQuiet give_back(std::chrono::seconds(1),
                              [] { cpu_bound([] { kelp_platform::give_back_freed_memory(); }); });
  give_back.note(executor);
}

// An answer passed on as it comes, with its exchange recorded when the body is first asked for:
// once the answer's head is on its way to the client rather than before it (a record formats a
// log line and wakes the activity writer), and still before the answer's last bytes. An answer
// whose body is never asked for (HEAD, 204, a client gone) is recorded as it is dropped.
class RecordedOnRead final : public BodyStream {
 public:
  RecordedOnRead(std::unique_ptr<BodyStream> body, std::shared_ptr<Core> core, ActivityRecord record)
      : body_(std::move(body)), core_(std::move(core)), record_(std::move(record)) {}
  ~RecordedOnRead() override { record(); }

  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    record();
    co_return co_await body_->next();
  }

  // A piece at hand goes out with the answer's head: recorded before it, as before any piece.
  std::optional<std::optional<std::string>> at_hand() override {
    auto piece = body_->at_hand();
    if (piece) record();
    return piece;
  }

 private:
  void record() {
    if (!record_) return;
    ActivityRecord r = std::move(*record_);
    record_.reset();
    core_->record(std::move(r));
  }

  std::unique_ptr<BodyStream> body_;
  std::shared_ptr<Core> core_;
  std::optional<ActivityRecord> record_;
};

HttpResponse answer(int status, Headers headers, std::variant<std::string, std::unique_ptr<BodyStream>> body) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string_view provider_id(Provider provider) { return provider == Provider::anthropic ? "anthropic" : "openai"; }

void note_held_body(const boost::asio::any_io_executor& executor, std::size_t size) {
  if (size < kLargeBody) return;
  kelp_platform::mark_heap_for_give_back();
  large_body_done(executor);
}

bool never_sent(const kelp_net::Error& error) {
  return error.kind == kelp_net::ErrorKind::connect || error.kind == kelp_net::ErrorKind::tls;
}

// Hands on handle_with's own awaitable: a coroutine here would cost every request a frame.
boost::asio::awaitable<HttpResponse> handle(std::shared_ptr<Core> core, Provider provider, std::string path,
                                            HttpRequest request) {
  return handle_with(std::move(core), provider, std::move(path), std::move(request), std::nullopt, false,
                     Channel::api);
}

namespace {

// The road; `large_body` tells whether the request's body was a large one.
boost::asio::awaitable<HttpResponse> road(std::shared_ptr<Core> core, Provider provider, std::string path,
                                          HttpRequest request, std::optional<std::string> upstream_override,
                                          bool allow_disabled_provider, Channel channel, bool& large_body) {
  const std::shared_ptr<const kelp_config::Config> config = core->config();
  const kelp_config::Settings& settings = config->settings;
  const Adapter& adapter = kelp_adapters::route(provider == Provider::openai, path);
  const std::string_view pid = provider_id(provider);
  const Mode mode = settings.behavior.mode;
  ActivityRecord record = ActivityRecord::make(std::string(pid), std::string(adapter.name()), std::string(mode_text(mode)));
  record.channel = channel;
  core->seen(channel);
  // Never forwarded: the provider could resolve the dots to an endpoint whose format is not
  // the one chosen here.
  if (has_dot_segment(path)) co_return refuse(*core, adapter, std::move(record), refusal(Code::invalid_path));

  if (!core->is_running()) co_return refuse(*core, adapter, std::move(record), refusal(Code::proxy_paused));
  const kelp_config::Provider& provider_settings =
      provider == Provider::anthropic ? settings.providers.anthropic : settings.providers.openai;
  if (!allow_disabled_provider && !provider_settings.enabled)
    co_return refuse(*core, adapter, std::move(record), refusal(Code::provider_disabled, pid));

  std::string raw;
  const std::size_t body_limit = std::size_t{settings.proxy.max_body_mb} * kMiB;
  // In mode off nothing looks at the body: beyond a small one, it streams to the provider as the
  // provider takes it, never held whole.
  const std::optional<std::uint64_t> declared = request.body ? request.body->declared_length() : std::nullopt;
  const bool stream_through = mode == Mode::off && request.body && !(declared && *declared <= kWholeBody);
  if (stream_through) {
    if (declared && *declared > body_limit)
      co_return refuse(*core, adapter, std::move(record), refusal(Code::too_large));
  } else if (request.body) {
    auto collected = co_await request.body->collect(body_limit);
    // Only a body over the limit is "too large"; one that broke off is the client's to send again.
    if (!collected)
      co_return refuse(*core, adapter, std::move(record),
                       refusal(collected.error() == BodyError::too_large ? Code::too_large : Code::unreadable_body));
    raw = std::move(*collected);
  }
  large_body = raw.size() >= kLargeBody;
  // Each thread whose heap holds a large body's pieces has its heap's free end given back too.
  auto mark_heap = [&] {
    if (large_body) kelp_platform::mark_heap_for_give_back();
  };
  mark_heap();
  const auto start = std::chrono::steady_clock::now();

  // What the road needs of the body is read in one pass over its bytes. A document is parsed
  // only for what edits or scans one: documents to read in place, the privacy note, the audit
  // scan, and the rare body whose facts the pass cannot be sure of.
  std::optional<kelp_adapters::RequestFacts> facts;
  std::optional<bj::value> document;
  // The body as the skim read it: the redaction walks it rather than reading the body again.
  kelp_engine::JsonTape tape;
  const bool want_hint = settings.vault.scope == kelp_config::Scope::conversation;
  if (!raw.empty() && mode != Mode::off) {
    if (!is_json(request.headers)) co_return refuse(*core, adapter, std::move(record), refusal(Code::not_json));
    const bool large = raw.size() >= kCpuBoundBody;
    auto skim = [&] { return kelp_adapters::skim_request(adapter, raw, want_hint, tape); };
    auto skimmed = large ? cpu_bound(skim) : skim();
    if (!skimmed && skimmed.error() == kelp_adapters::SkimFailure::invalid)
      co_return refuse(*core, adapter, std::move(record), refusal(Code::invalid_json));
    const bool needs_document = !skimmed || mode == Mode::audit || settings.behavior.explain_placeholders ||
                                (settings.documents.enabled && skimmed->documents);
    if (needs_document) {
      tape = kelp_engine::JsonTape();  // the body is read as a document: its room goes first
      auto parse = [&] {
        mark_heap();
        return kelp_text::json::parse(raw);
      };
      auto parsed = large ? cpu_bound(parse) : parse();
      if (!parsed) co_return refuse(*core, adapter, std::move(record), refusal(Code::invalid_json));
      document = std::move(*parsed);
    } else {
      facts = std::move(*skimmed);
    }
  }

  std::optional<std::string> doc_error;
  if (document && settings.documents.enabled) {
    DocumentsRead read = co_await read_documents(*core, settings.documents, adapter, *document);
    record.documents = read.documents;
    record.document_pages = read.pages;
    doc_error = std::move(read.error);
  }
  // Read after the documents were put in place: a read document is no longer a part that
  // cannot be inspected.
  if (document) facts = kelp_adapters::request_facts(adapter, *document, want_hint);

  if (facts) {
    record.model = facts->model;
    record.unsupported_parts = facts->unsupported_parts;
  }

  if (mode != Mode::off) {
    const bool uninspectable = record.unsupported_parts > 0 || (adapter.is_generic() && facts);
    if (uninspectable) {
      switch (settings.behavior.unsupported_content) {
        case kelp_config::Unsupported::pass:
          break;
        case kelp_config::Unsupported::block: {
          std::string message = doc_error                     ? unreadable_document_message(*doc_error)
                                : record.unsupported_parts == 0 ? std::string(kUnsupportedRouteMessage)
                                                                : std::string(kUninspectableMessage);
          co_return refuse(*core, adapter, std::move(record),
                           refusal(Code::blocked_unsupported, pid, std::move(message)));
        }
        case kelp_config::Unsupported::warn:
          record.outcome = Outcome::warned;
          break;
      }
    }
  }
  if (doc_error) record.error = "document_unreadable";

  const kelp_engine::ScopeId scope =
      scope_for(*core, settings.vault.scope, adapter, facts ? &*facts : nullptr, path, request.headers);

  const bool large = facts && raw.size() >= kCpuBoundBody;
  auto prepare = [&] {
    mark_heap();
    return prepare_body(*core, settings, adapter, mode, scope, facts.has_value(), document ? &*document : nullptr,
                        std::move(raw), record, &tape);
  };
  auto prepared = large ? cpu_bound(prepare) : prepare();
  if (!prepared) co_return refuse(*core, adapter, std::move(record), prepared.error());
  document.reset();  // the prepared body holds what is sent
  tape = kelp_engine::JsonTape();  // one the redaction walked is gone already; any other goes now
  facts.reset();
  record.added_ms = elapsed_ms(start);

  kelp_net::Request upstream;
  upstream.method = request.method;
  upstream.url = upstream_url(upstream_override ? *upstream_override : provider_settings.upstream, path,
                              request.query());
  upstream.headers = forward_headers(request.headers);
  if (provider == Provider::anthropic) bearer_key_to_x_api_key(upstream.headers);
  std::shared_ptr<RequestSource> source;
  if (stream_through)
    source = stream_body(upstream, std::move(request.body), body_limit);
  else
    upstream.body = std::move(*prepared);

  auto client_of = [&](const Clients& c) -> const kelp_net::Client& {
    return provider == Provider::anthropic ? c.anthropic : c.openai;
  };
  std::shared_ptr<const Clients> clients = core->clients();
  // The request is kept for the one retry; the copy sent shares its body. A streamed body can
  // go again only while none of it was read.
  auto sent = co_await client_of(*clients).send(upstream);
  if (!sent && never_sent(sent.error()) && !(source && source->touched())) {
    spdlog::warn("upstream request failed; retrying with a new client error=\"{}\"", sent.error().message);
    if (auto refreshed = core->refresh_clients(); !refreshed)
      spdlog::warn("could not rebuild upstream clients error=\"{}\"", refreshed.error());
    clients = core->clients();
    sent = co_await client_of(*clients).send(std::move(upstream));
  }
  upstream = {};  // no retry past here: the body lives on in the client's copy only, for its exchange
  if (source) source->close();
  if (!sent && source && source->error())
    co_return refuse(*core, adapter, std::move(record),
                     refusal(*source->error() == BodyError::too_large ? Code::too_large : Code::unreadable_body));
  if (!sent) {
    spdlog::warn("upstream request failed error=\"{}\"", sent.error().message);
    co_return refuse(*core, adapter, std::move(record), refusal(Code::upstream_unreachable, pid));
  }
  kelp_net::Response response = std::move(*sent);

  record.upstream_status = static_cast<std::uint16_t>(response.status());
  if (response.status() == 429) record.outcome = Outcome::rate_limited;
  Headers answer_headers = response_headers(response.headers());
  const std::string_view type = content_type(response.headers());

  kelp_adapters::RestoreCtx ctx{scope, core->engine, settings.behavior.restore_tool_arguments};
  const bool bind_id = adapter.name() == "openai_responses" && request.method == "POST";
  const int status = response.status();

  if (mode != Mode::redact || !(type_is(type, "text/event-stream") || type_is(type, "application/json"))) {
    co_return answer(status, std::move(answer_headers),
                     std::make_unique<RecordedOnRead>(upstream_body(std::move(response)), core, std::move(record)));
  }
  if (type_is(type, "text/event-stream")) {
    std::unique_ptr<kelp_adapters::StreamRewriter> rewriter = adapter.stream_rewriter(ctx);
    StreamDone done(core, scope, std::move(record), bind_id);
    co_return answer(status, std::move(answer_headers),
                     rewrite_sse(upstream_body(std::move(response)), std::move(rewriter),
                                 std::move(done)));
  }

  auto body = co_await read_all(response);
  if (!body) co_return refuse(*core, adapter, std::move(record), refusal(Code::upstream_cut, pid));
  // A large answer held whole (with its document) leaves its blocks as a large request does.
  large_body = large_body || body->size() >= kLargeBody;
  mark_heap();
  // A small answer's document lives in one arena, dropped at once: parsed onto the heap, each of
  // its objects and longer strings was allocated, and freed again, one by one.
  bj::monotonic_resource arena;
  auto whole = body->size() < kCpuBoundBody ? kelp_text::json::parse(*body, &arena) : kelp_text::json::parse(*body);
  if (whole) {
    auto restore = [&] {
      mark_heap();
      return adapter.restore_response(ctx, *whole);
    };
    const kelp_engine::Report report = body->size() >= kCpuBoundBody ? cpu_bound(restore) : restore();
    record.restored += report.restored;
    record.unknown_placeholders += report.unresolved;
    if (bind_id)
      if (const bj::object* o = whole->if_object())
        if (auto it = o->find("id"); it != o->end() && it->value().is_string())
          handler::bind(*core, std::string_view(it->value().get_string()), scope);
    // Written over the provider's own text, so what was not restored (numbers a parser would
    // rewrite, such as "1E2" or a wide integer in a tool's input) reaches the client as sent.
    *body = kelp_text::json::write_over(*body, *whole);
  }
  core->record(std::move(record));
  co_return answer(status, std::move(answer_headers), std::move(*body));
}

}  // namespace

boost::asio::awaitable<HttpResponse> handle_with(std::shared_ptr<Core> core, Provider provider, std::string path,
                                                 HttpRequest request, std::optional<std::string> upstream_override,
                                                 bool allow_disabled_provider, Channel channel) {
  bool large_body = false;
  HttpResponse response = co_await road(std::move(core), provider, std::move(path), std::move(request),
                                        std::move(upstream_override), allow_disabled_provider, channel, large_body);
  if (large_body) large_body_done(co_await boost::asio::this_coro::executor);
  co_return response;
}

}  // namespace kelp_proxy::handler
