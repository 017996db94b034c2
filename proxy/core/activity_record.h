#pragma once
// One logged exchange and the small vocabulary around it: how it ended (Outcome), which road it
// came by (Channel), and its JSON form. Every channel creates records; the core hands each one,
// by value, to the activity log.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/core/clock.h"

namespace kelp_proxy {

// How an exchange ended. The order is the outcome's number.
enum class Outcome : std::uint8_t { sent, warned, blocked, audited, passed, error, rate_limited };

// "sent", "warned", "blocked", "audited", "passed", "error", "rate_limited": the one form used in
// the database, in JSON and in CSV.
std::string_view outcome_text(Outcome o);
// The seven texts, in outcome order.
std::span<const std::string_view> outcome_texts();
// "Sent", "Warned", ..., "RateLimited": how the request log line names the outcome.
std::string_view outcome_name(Outcome o);
// The outcome whose text is `text`; any other text, the empty one included, reads as sent (stored
// rows of an unknown outcome are listed, never refused).
Outcome parse_outcome(std::string_view text);
// Exactly one of the seven texts, else none.
std::optional<Outcome> outcome_from_text(std::string_view text);

// The road of an exchange: the API gateway, the browser extension or the desktop-app interception.
enum class Channel : std::uint8_t { api, extension, desktop };

// "api", "extension", "desktop".
std::string_view channel_text(Channel c);
// "extension" and "desktop" as such; any other text as api.
Channel parse_channel(std::string_view text);

// The provider texts the chat-site roads record for the two chat websites.
inline constexpr std::string_view kClaudeSite = "claude.ai";
inline constexpr std::string_view kChatGptSite = "chatgpt.com";

// Values redacted per entity kind, kinds in ascending order.
using KindCounts = std::map<std::string, std::uint64_t, std::less<>>;

struct ActivityRecord {
  std::int64_t at_ms = 0;  // when the exchange was recorded, ms since the Unix epoch
  Channel channel = Channel::api;
  std::string provider;  // "anthropic", "openai", or a chat site's domain name
  std::string route;     // "anthropic_messages", "claude_chat", "web_claude_chat", ...
  std::optional<std::string> model;
  std::string mode;  // "redact", "audit" or "off"
  KindCounts redacted;
  std::uint64_t restored = 0;
  std::uint64_t unknown_placeholders = 0;
  std::uint64_t unknown_events = 0;
  std::uint64_t unsupported_parts = 0;
  std::uint64_t documents = 0;
  std::uint64_t document_pages = 0;
  Outcome outcome = Outcome::sent;
  double added_ms = 0;  // what Kelp's own processing added to the exchange
  std::optional<std::uint16_t> upstream_status;
  std::optional<std::string> error;  // the error code of a refused or failed exchange

  // A fresh record stamped `at_ms`: channel api, outcome sent, everything else empty or 0.
  static ActivityRecord make(std::string provider, std::string route, std::string mode,
                             std::int64_t at_ms = wall_clock_ms());

  friend bool operator==(const ActivityRecord&, const ActivityRecord&) = default;
};

// The JSON object with the seventeen keys in declaration order; absent model, upstream_status and
// error as null.
boost::json::value to_json(const ActivityRecord& record);

// The compact JSON text of a kind map ("{}" when empty), as the database stores it.
std::string kind_counts_json(const KindCounts& counts);
// The map back from that text; anything that is not a JSON object of unsigned counts (the empty
// text of old rows, for one) gives an empty map.
KindCounts parse_kind_counts(std::string_view text);

}  // namespace kelp_proxy
