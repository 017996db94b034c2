#include "web/session.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <utility>

#include "adapters/claude_json.h"
#include "adapters/claude_web.h"
#include "engine/engine.h"
#include "platform/random.h"
#include "text/base64.h"
#include "web/host.h"

namespace kelp_web::session {
namespace {

namespace bj = boost::json;
using kelp_adapters::claude_web::kEndOfStream;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

// Claude chat replies are restored frame by frame only when the site says it streams them.
bool in_pieces(const restore::ClaudeChat&, const std::optional<std::string>& content_type) {
  return contains(content_type, "connect+");
}
bool in_pieces(const restore::ChatgptReply&, const std::optional<std::string>& content_type) {
  return !content_type || contains(content_type, "event-stream");
}

constexpr std::size_t kFrameHeader = 5;

std::uint64_t frame_length(std::string_view b) {
  return std::uint64_t{static_cast<unsigned char>(b[1])} << 24 | std::uint64_t{static_cast<unsigned char>(b[2])} << 16 |
         std::uint64_t{static_cast<unsigned char>(b[3])} << 8 | std::uint64_t{static_cast<unsigned char>(b[4])};
}

}  // namespace

Capture Capture::make(const decide::WebRequest& request, const decide::Decision& decision) {
  Capture c;
  c.site = request.site;
  c.method = request.method;
  c.path = request.path;
  c.request_body = request.body_bytes().value_or(std::string());
  if (decision.body) {
    if (auto sent = kelp_text::base64::decode(*decision.body)) c.sent_body = std::move(*sent);
  }
  bj::object d;
  d.emplace("action", decide::action_text(decision.action));
  d.emplace("redacted", decision.redacted);
  d.emplace("message", decision.message ? bj::value(*decision.message) : bj::value(nullptr));
  d.emplace("restores_reply", decision.ticket.has_value());
  c.decision = std::move(d);
  return c;
}

void Capture::Bytes::append(std::string piece) {
  if (size_ >= kMaxBytes || piece.empty()) return;
  if (piece.size() > kMaxBytes - size_) piece.resize(kMaxBytes - size_);
  size_ += piece.size();
  pieces_.push_back(std::move(piece));
}

std::string Capture::Bytes::str() const {
  std::string out;
  out.reserve(size_);
  for (const std::string& p : pieces_) out += p;
  return out;
}

Restore claude_chat(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope) {
  return restore::ClaudeChat{std::make_unique<kelp_adapters::claude_web::ChatSession>(std::move(engine), std::move(scope)),
                             {}, std::nullopt};
}

Restore claude_completion(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope) {
  return restore::ClaudeCompletion{
      std::make_unique<kelp_adapters::claude_completion::ReplyStream>(std::move(engine), std::move(scope))};
}

Restore chatgpt_reply(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope,
                      bool new_conversation) {
  auto stream = std::make_unique<kelp_adapters::chatgpt_web::ReplyStream>(std::move(engine), scope);
  return restore::ChatgptReply{std::move(stream), std::move(scope), new_conversation};
}

Session::Session(host::Host& host, Restore restore, std::string provider, std::string route, settings::Mode mode,
                 settings::Outcome outcome)
    : restore(std::move(restore)),
      provider(std::move(provider)),
      route(std::move(route)),
      started_ms(host.now_ms()),
      mode(mode),
      outcome(outcome) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::string Session::push(host::Host& host, std::string_view chunk, bool done) {
  return std::visit(Overloaded{
                        [&](restore::ClaudeChat& chat) {
                          return in_pieces(chat, content_type) ? frames(host, chat, chunk, done)
                                                               : gather(host, chunk, done);
                        },
                        [&](restore::ChatgptReply& reply) {
                          return in_pieces(reply, content_type) ? chatgpt_pieces(host, reply, chunk, done)
                                                                : gather(host, chunk, done);
                        },
                        [&](restore::ClaudeCompletion& completion) {
                          std::string out = completion.stream->push(chunk);
                          if (done) {
                            out += completion.stream->finish();
                            restored = completion.stream->report().restored;
                            unknown_events = completion.stream->unknown_events();
                          }
                          return note::strip_note_stream(std::move(out), forms);
                        },
                        [&](auto&) { return gather(host, chunk, done); },
                    },
                    restore);
}

// Kinds restored whole: the reply is gathered until its end, within kMaxWholeReply.
std::string Session::gather(host::Host& host, std::string_view chunk, bool done) {
  if (unrestored) return note::strip_note_stream(std::string(chunk), forms);
  if (body_.size() + chunk.size() > kMaxWholeReply) {
    // Too large to hold: what was gathered and all that follows go on as they came.
    unrestored = true;
    std::string out = std::move(body_);
    body_.clear();
    out.append(chunk);
    return note::strip_note_stream(std::move(out), forms);
  }
  body_.append(chunk);
  if (!done) return {};
  std::string body = std::move(body_);
  body_.clear();
  return whole(host, std::move(body));
}

std::string Session::whole(host::Host& host, std::string body) {
  const kelp_engine::Engine& engine = *host.engine();
  auto claude_scope = [&](std::string_view id) { return host.scopes().conversation_scope(id); };
  auto chatgpt_title = [&](std::string_view id, std::string_view title) {
    return engine.restore_text(chatgpt_scope(host, id), title);
  };
  std::string out;
  bool strip_session_forms = true;
  std::visit(Overloaded{
                 [&](restore::ClaudeChat& chat) {
                   auto r = chat.chat->restore_response(body);
                   restored = r.report.restored;
                   out = std::move(r.body);
                   strip_session_forms = false;
                 },
                 [&](restore::ChatgptReply& reply) {
                   auto r = kelp_adapters::chatgpt_web::restore_conversation(engine, reply.scope, body);
                   restored = r.report.restored;
                   out = std::move(r.body);
                   strip_session_forms = false;
                 },
                 [&](restore::ClaudeRecord& record) {
                   auto r = kelp_adapters::claude_json::restore_json(engine, record.scope, body);
                   restored = r.report.restored;
                   out = note::strip_note_bytes(std::move(r.body), note::note_forms(host, record.scope));
                 },
                 [&](restore::ChatgptConversation& conversation) {
                   auto r = kelp_adapters::chatgpt_web::restore_conversation(engine, conversation.scope, body);
                   restored = r.report.restored;
                   out = note::strip_note_bytes(std::move(r.body), note::note_forms(host, conversation.scope));
                 },
                 [&](restore::ClaudeChatList&) {
                   auto r = kelp_adapters::claude_json::restore_sidebar(engine, claude_scope, body);
                   restored = r.restored;
                   out = std::move(r.body);
                 },
                 [&](restore::ChatgptChatList&) {
                   auto r = kelp_adapters::chatgpt_web::restore_sidebar(body, chatgpt_title);
                   restored = r.restored;
                   out = std::move(r.body);
                 },
                 [&](restore::ClaudeCompletion&) { out = std::move(body); },  // never gathered
             },
             restore);
  return strip_session_forms ? note::strip_note_stream(std::move(out), forms) : out;
}

std::string Session::frames(host::Host& host, restore::ClaudeChat& chat, std::string_view chunk, bool done) {
  if (unrestored) return note::strip_note_stream(std::string(chunk), forms);
  std::string out;
  chat.buffer.append(chunk);
  if (chat.buffer.size() > kMaxWholeReply) {
    // A frame that claims more than a whole reply may hold is not waited for: what is held and
    // gathered goes on as it came, and so does the rest of the reply.
    unrestored = true;
    if (chat.held) out += chat.chat->finish_frame(*std::exchange(chat.held, std::nullopt));
    out += std::exchange(chat.buffer, std::string());
    return note::strip_note_stream(std::move(out), forms);
  }
  std::size_t at = 0;
  while (chat.buffer.size() - at >= kFrameHeader) {
    const std::string_view rest = std::string_view(chat.buffer).substr(at);
    const std::uint64_t length = frame_length(rest);
    if (rest.size() - kFrameHeader < length) break;
    const std::string_view frame = rest.substr(0, kFrameHeader + length);
    at += frame.size();
    if (static_cast<unsigned char>(frame[0]) & kEndOfStream) {
      if (chat.held) out += chat.chat->finish_frame(*std::exchange(chat.held, std::nullopt));
      out.append(frame);
    } else {
      if (chat.held) out += chat.chat->restore_frame(*chat.held);
      chat.held = std::string(frame);
    }
  }
  chat.buffer.erase(0, at);
  if (done) {
    if (chat.held) out += chat.chat->finish_frame(*std::exchange(chat.held, std::nullopt));
    out += chat.buffer;
    chat.buffer.clear();
    // The chat session counted every placeholder it put back, the held text included.
    restored = chat.chat->report().restored;
  }
  return note::strip_note_stream(std::move(out), forms);
}

std::string Session::chatgpt_pieces(host::Host& host, restore::ChatgptReply& reply, std::string_view chunk,
                                    bool done) {
  std::string out = reply.stream->push(chunk);
  if (done) {
    out += reply.stream->finish();
    restored = reply.stream->report().restored;
    unknown_events = reply.stream->unknown_events();
  }
  if (reply.new_conversation && reply.stream->conversation_id()) {
    reply.new_conversation = false;
    auto bound = host.scopes().bind_scope("chatgpt:" + *reply.stream->conversation_id(), reply.scope);
    if (!bound) spdlog::warn("could not remember the new ChatGPT conversation error=\"{}\"", bound.error());
  }
  return note::strip_note_stream(std::move(out), forms);
}

void Session::record(host::Host& host) const {
  std::uint64_t sum = 0;
  for (const auto& [kind, n] : redacted) sum += n;
  const bool quiet_outcome = outcome == settings::Outcome::sent || outcome == settings::Outcome::passed;
  if (restored == 0 && sum == 0 && quiet_outcome && status != 429 && !unrestored && !failure) return;
  settings::Activity a = settings::Activity::make(provider, route, std::string(settings::mode_text(mode)));
  a.redacted = redacted;
  a.restored = restored;
  a.unknown_events = unknown_events;
  a.unsupported_parts = unsupported_parts;
  a.upstream_status = status;
  a.outcome = status == 429 ? settings::Outcome::rate_limited : outcome;
  if (failure) {
    a.outcome = settings::Outcome::error;
    a.error = failure;
  } else if (error) {
    a.error = "reply_cut_off";
  } else if (unrestored) {
    a.error = "reply_too_large";
  } else {
    a.error = code;
  }
  host.record(std::move(a));
}

Finished finish(host::Host& host, Session session) {
  session.record(host);
  return Finished{std::move(session.capture), session.status,           std::move(session.content_type),
                  std::move(session.route),   session.restored,         session.unknown_events,
                  std::move(session.error)};
}

Finished fail(host::Host& host, Session session, std::string_view code) {
  session.failure = std::string(code);
  if (!session.error) session.error = std::string(code);  // how the capture says it ended
  return finish(host, std::move(session));
}

Fed feed(host::Host& host, Session session, const WebChunk& chunk, std::string bytes) {
  Fed fed;
  try {
    fed.out = respond(host, session, chunk, std::move(bytes));
  } catch (...) {
    // A session whose restoration broke halfway is not fed again; its exchange is recorded like
    // any other failure.
    fed.failure = std::current_exception();
    fed.finished = fail(host, std::move(session), kRestoreFailed);
    return fed;
  }
  if (chunk.done) {
    fed.finished = finish(host, std::move(session));
  } else {
    fed.session = std::move(session);
  }
  return fed;
}

std::string respond(host::Host& host, Session& session, const WebChunk& chunk, std::string bytes) {
  if (chunk.status) session.status = chunk.status;
  if (chunk.content_type) session.content_type = chunk.content_type;
  if (chunk.error) session.error = chunk.error;
  std::string out = session.push(host, bytes, chunk.done);
  if (session.capture) {
    session.capture->reply.append(std::move(bytes));
    session.capture->restored_reply.append(out);
  }
  return out;
}

kelp::expected<std::string, std::string> new_ticket() {
  std::array<std::uint8_t, 16> bytes{};
  if (!kelp_platform::random_bytes(bytes)) return kelp::make_unexpected(std::string("system random source"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

kelp_engine::ScopeId chatgpt_scope(host::Host& host, std::string_view id) {
  std::string key = "chatgpt:";
  key.append(id);
  auto bound = host.scopes().bound_scope(key);
  if (bound && *bound) return std::move(**bound);
  return host.scopes().conversation_scope(key);
}

Finished Sessions::retire(host::Host& host, std::unordered_map<std::string, Session>::iterator it) {
  Session session = std::move(it->second);
  map_.erase(it);
  if (!session.error) session.error = "never_finished";
  return finish(host, std::move(session));
}

kelp::expected<Sessions::Inserted, Sessions::NotFiled> Sessions::insert(host::Host& host, Session session) {
  auto ticket = tickets_();
  if (!ticket) return kelp::make_unexpected(NotFiled{std::move(ticket.error()), fail(host, std::move(session), kRestoreFailed)});
  Inserted result;
  const std::uint64_t now = host.now_ms();
  for (auto it = map_.begin(); it != map_.end();) {
    const std::uint64_t started = it->second.started_ms;
    const std::uint64_t age = now > started ? now - started : 0;
    if (age > kMaxAgeMs) {
      auto next = std::next(it);
      result.finished.push_back(retire(host, it));
      it = next;
    } else {
      ++it;
    }
  }
  while (map_.size() > kMaxSessions - 1) {
    auto oldest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.started_ms, a.second.filed) < std::pair(b.second.started_ms, b.second.filed);
    });
    result.finished.push_back(retire(host, oldest));
  }
  result.ticket = std::move(*ticket);
  session.filed = ++filed_;
  map_.insert_or_assign(result.ticket, std::move(session));
  return result;
}

std::optional<Session> Sessions::take(std::string_view ticket) {
  auto it = map_.find(std::string(ticket));
  if (it == map_.end()) return std::nullopt;
  Session session = std::move(it->second);
  map_.erase(it);
  return session;
}

void Sessions::put_back(std::string ticket, Session session) { map_.insert_or_assign(std::move(ticket), std::move(session)); }

}  // namespace kelp_web::session
