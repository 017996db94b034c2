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

#include "config/hosts.h"
#include "config/outcome.h"
#include "proxy/core/clock.h"

namespace kelp_proxy {

// How an exchange ended: the shared vocabulary, named here as the log's own.
using kelp_config::Outcome;
using kelp_config::outcome_from_text;
using kelp_config::outcome_name;
using kelp_config::outcome_text;
using kelp_config::outcome_texts;
using kelp_config::parse_outcome;

// The road of an exchange: the API gateway, the browser extension or the desktop-app interception.
enum class Channel : std::uint8_t { api, extension, desktop };

// "api", "extension", "desktop".
std::string_view channel_text(Channel c);
// "extension" and "desktop" as such; any other text as api.
Channel parse_channel(std::string_view text);

// The provider texts the chat-site roads record for the two chat websites.
inline constexpr std::string_view kClaudeSite = kelp_config::kClaudeDomain;
inline constexpr std::string_view kChatGptSite = kelp_config::kChatGptDomain;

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
