#pragma once
// Which activity records a listing or an export selects, read from the window's JSON or from the
// admin API's query string. Every field is optional.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "proxy/core/activity_record.h"
#include "text/conf_value.h"

namespace kelp_proxy {

inline constexpr std::uint32_t kDefaultActivityLimit = 200;
// One listing or export never builds more records than this, whatever the filter asks.
inline constexpr std::uint32_t kMaxActivityLimit = 10'000;

struct ActivityFilter {
  std::optional<std::string> provider;  // exact match
  std::optional<Outcome> outcome;
  std::optional<std::int64_t> since_ms;  // at_ms at or after it; absent: 0
  std::optional<std::uint32_t> limit;    // absent: 200; above 10,000 counts as 10,000
  std::optional<std::uint32_t> offset;   // records of the newest-first order to skip first

  std::uint32_t effective_limit() const;
  friend bool operator==(const ActivityFilter&, const ActivityFilter&) = default;
};

// The record reader behind the JSON forms below (the administration's request readers use it).
kelp_text::conf::Status read_filter(const kelp_text::conf::Value& v, ActivityFilter& out);

// An object with the keys provider, outcome, since_ms, limit and offset, each optional and each
// allowed to be null; other keys are ignored. An array of exactly those five values, in that
// order, is read too. A value of the wrong type or out of range is refused with a message.
kelp::expected<ActivityFilter, std::string> filter_from_json(const boost::json::value& value);
// The same from JSON text; a key given twice is refused with "duplicate field `{}`" (and where).
kelp::expected<ActivityFilter, std::string> filter_from_json_text(std::string_view text);
// The same keys as URL query parameters ("limit=50&outcome=blocked"), numbers in decimal and the
// outcome as its text; unknown parameters are ignored, a repeated one is refused with
// "duplicate field `{}`", and a value that does not parse with "{name}: {why}", where a number's
// why is "invalid digit found in string", "number too large to fit in target type", "number too
// small to fit in target type" or "cannot parse integer from empty string" (an empty value is
// not taken as absent).
kelp::expected<ActivityFilter, std::string> filter_from_query(std::string_view query);

// One name or value of a query string decoded: "+" is a space and "%41" a byte; a "%" not
// followed by two hex digits stays as it is.
std::string form_decode(std::string_view s);
// The same for a path segment, where "+" stays itself.
std::string percent_decode(std::string_view s);

}  // namespace kelp_proxy
