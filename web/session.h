#pragma once
// Reply-restoration sessions: the state of one chat-site reply that the browser side hands over
// piece by piece under a ticket. A session knows which kind of reply to expect and in which scope
// to restore it, restores each piece as it comes (or the whole reply at its end, for replies that
// cannot be restored in pieces), removes the privacy note, keeps an optional capture of the
// exchange, and records the exchange when the reply ends or the session is dropped.
//
// A session is in one thread's hands at a time: the owner of the Sessions map takes it out under
// its lock, feeds it outside the lock, and puts it back.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "adapters/chatgpt_web.h"
#include "adapters/claude_completion.h"
#include "adapters/claude_web_session.h"
#include "engine/kind.h"
#include "platform/expected.h"
#include "web/note.h"
#include "web/records.h"
#include "web/settings.h"

namespace kelp_web::host {
class Host;
}

namespace kelp_web::session {

// What the capture files keep of one browser exchange.
struct Capture {
  // Each of `reply` and `restored_reply` stops growing here.
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;

  // A reply kept as the pieces it came in, up to kMaxBytes: keeping a piece never copies the
  // pieces kept before (a growing string would, and on every doubling touch fresh pages, a cost
  // paid on the answer to each piece).
  class Bytes {
   public:
    // Keeps as much of `piece` as the bound leaves room for.
    void append(std::string piece);
    std::size_t size() const { return size_; }
    const std::vector<std::string>& pieces() const { return pieces_; }
    // The pieces joined.
    std::string str() const;

   private:
    std::vector<std::string> pieces_;
    std::size_t size_ = 0;
  };

  std::string site, method, path;
  std::string request_body;             // decoded; empty when absent or not base64
  std::optional<std::string> sent_body;  // the rewritten body, decoded; none without one
  boost::json::value decision;          // {"action","redacted","message","restores_reply"}
  Bytes reply;                          // as the site sent it
  Bytes restored_reply;                 // as it went back to the page

  static Capture make(const decide::WebRequest& request, const decide::Decision& decision);
};

// The kinds of reply, each with its restoration state.
namespace restore {
// Length-prefixed frames, restored frame by frame when the reply says "connect+", else whole.
struct ClaudeChat {
  std::unique_ptr<kelp_adapters::claude_web::ChatSession> chat;
  std::string buffer;               // bytes of a frame not yet complete
  std::optional<std::string> held;  // the last complete data frame, until we know whether it is the last
};
struct ClaudeCompletion {
  std::unique_ptr<kelp_adapters::claude_completion::ReplyStream> stream;
};
struct ClaudeRecord {
  kelp_engine::ScopeId scope;
};
struct ClaudeChatList {};
// Restored in pieces when the content type is unknown or an event stream, else whole.
struct ChatgptReply {
  std::unique_ptr<kelp_adapters::chatgpt_web::ReplyStream> stream;
  kelp_engine::ScopeId scope;
  bool new_conversation = false;  // bind "chatgpt:" and the id once the stream reveals it
};
struct ChatgptConversation {
  kelp_engine::ScopeId scope;
};
struct ChatgptChatList {};
}  // namespace restore

using Restore = std::variant<restore::ClaudeChat, restore::ClaudeCompletion, restore::ClaudeRecord,
                             restore::ClaudeChatList, restore::ChatgptReply, restore::ChatgptConversation,
                             restore::ChatgptChatList>;

Restore claude_chat(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope);
Restore claude_completion(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope);
Restore chatgpt_reply(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope,
                      bool new_conversation);

class Session {
 public:
  // A reply restored whole is gathered up to this many bytes, and a Claude chat frame waited for
  // up to this size; past it, the reply goes on to the page unrestored and the record says so.
  static constexpr std::size_t kMaxWholeReply = 32 * 1024 * 1024;

  // Started now (Host::now_ms).
  Session(host::Host& host, Restore restore, std::string provider, std::string route, settings::Mode mode,
          settings::Outcome outcome);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // The bytes to send on for the next piece of the reply (possibly none); `done` marks the last.
  std::string push(host::Host& host, std::string_view chunk, bool done);
  // Records the exchange unless nothing happened in it: nothing redacted or restored, outcome
  // sent or passed, no 429 and the reply not passed on unrestored. A reported error alone (a
  // reply cut off) does not make a quiet exchange worth a row.
  void record(host::Host& host) const;

  note::Forms forms;
  std::optional<std::string> content_type;
  std::optional<std::string> error;  // the browser side's report, or "never_finished"
  // The error code of a request sent on despite a problem ("redaction_failed_forwarded").
  std::optional<std::string> code;
  // Kelp's own failure with the reply (kRestoreFailed): the exchange is recorded with it as its
  // error and outcome error, whatever else it held.
  std::optional<std::string> failure;
  std::optional<Capture> capture;
  Restore restore;
  std::string provider;
  std::string route;
  settings::KindCounts redacted;
  std::uint64_t unsupported_parts = 0;
  std::uint64_t started_ms = 0;
  std::uint64_t restored = 0;
  std::uint64_t unknown_events = 0;
  std::optional<std::uint16_t> status;
  settings::Mode mode = settings::Mode::redact;
  settings::Outcome outcome = settings::Outcome::sent;
  // The reply outgrew kMaxWholeReply and went on unrestored.
  bool unrestored = false;
  // Its place among the sessions filed in one map: of two started in the same millisecond, the
  // one filed first is the older.
  std::uint64_t filed = 0;

 private:
  std::string whole(host::Host& host, std::string body);
  std::string gather(host::Host& host, std::string_view chunk, bool done);
  std::string frames(host::Host& host, restore::ClaudeChat& chat, std::string_view chunk, bool done);
  std::string chatgpt_pieces(host::Host& host, restore::ChatgptReply& reply, std::string_view chunk, bool done);

  std::string body_;  // the reply gathered so far, for the kinds restored whole
};

// A session taken out of service: how its reply went, and its capture for the caller to write.
struct Finished {
  std::optional<Capture> capture;
  std::optional<std::uint16_t> status;
  std::optional<std::string> content_type;
  std::string route;
  std::uint64_t restored = 0;
  std::uint64_t unknown_events = 0;
  std::optional<std::string> error;  // none when the reply ended well
};

// The error recorded for a reply that Kelp could not restore: no ticket could be made for it, or
// restoring it threw. The reply went on (or goes on) as the site sent it.
inline constexpr std::string_view kRestoreFailed = "restore_failed";

// Records the session and hands back what the capture needs.
Finished finish(host::Host& host, Session session);
// The same for a session Kelp failed: recorded with outcome error and `code` as its error.
Finished fail(host::Host& host, Session session, std::string_view code);

// What one piece of the reply did.
struct Fed {
  std::string out;                   // the bytes to send on
  std::optional<Session> session;    // to put back: more pieces follow
  std::optional<Finished> finished;  // the session ended, at its last piece or by a failure
  std::exception_ptr failure;        // what restoring threw; the session ended as kRestoreFailed
};
// respond() for a session taken out of the map: a last piece ends it (finish), and a restoration
// that throws ends it too, recorded as kRestoreFailed, the exception handed back to rethrow.
Fed feed(host::Host& host, Session session, const WebChunk& chunk, std::string bytes);

// The chunk's status, content type and error taken over, its bytes pushed, the capture fed (it
// keeps `bytes` itself rather than a copy).
std::string respond(host::Host& host, Session& session, const WebChunk& chunk, std::string bytes);

// 32 lower-case hexadecimal digits from 16 bytes of the system random source; fails with
// "system random source" when that cannot deliver.
[[nodiscard]] kelp::expected<std::string, std::string> new_ticket();

// The scope of a ChatGPT conversation: the one bound to "chatgpt:" and the id (a chat started
// here), else the conversation scope of that key.
kelp_engine::ScopeId chatgpt_scope(host::Host& host, std::string_view id);

// The open sessions by ticket. Not locked: its owner guards it.
class Sessions {
 public:
  static constexpr std::size_t kMaxSessions = 512;
  static constexpr std::uint64_t kMaxAgeMs = 900'000;

  using TicketMaker = kelp::expected<std::string, std::string> (*)();
  explicit Sessions(TicketMaker tickets = new_ticket) : tickets_(tickets) {}

  struct Inserted {
    std::string ticket;
    std::vector<Finished> finished;  // expired or evicted by this insertion
  };
  struct NotFiled {
    std::string error;  // why no ticket could be made
    Finished finished;  // the session, recorded as kRestoreFailed
  };
  // Drops the sessions older than kMaxAgeMs and, past kMaxSessions - 1, the oldest ones, each
  // recorded as never finished; then files `session` under a new ticket. When no ticket can be
  // made, the session ends at once (fail, kRestoreFailed) and nothing else changes.
  [[nodiscard]] kelp::expected<Inserted, NotFiled> insert(host::Host& host, Session session);
  std::optional<Session> take(std::string_view ticket);
  void put_back(std::string ticket, Session session);
  std::size_t size() const { return map_.size(); }

 private:
  Finished retire(host::Host& host, std::unordered_map<std::string, Session>::iterator it);

  TicketMaker tickets_;
  std::unordered_map<std::string, Session> map_;
  std::uint64_t filed_ = 0;
};

}  // namespace kelp_web::session
