#pragma once
// How a logged exchange ended. Every road that records exchanges names its outcome with this one
// vocabulary: the gateway and the desktop interception through the activity record, the
// chat-website protection through its own activity contribution.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelp_config {

// The order is the outcome's number.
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

}  // namespace kelp_config
