#include "proxy/core/activity_record.h"

#include <array>
#include <boost/json.hpp>

#include "proxy/core/json_values.h"
#include "text/json.h"

namespace kelp_proxy {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 7> kOutcomeTexts = {"sent",   "warned", "blocked",     "audited",
                                                           "passed", "error",  "rate_limited"};
constexpr std::array<std::string_view, 7> kOutcomeNames = {"Sent",   "Warned", "Blocked",    "Audited",
                                                           "Passed", "Error",  "RateLimited"};
constexpr std::array<std::string_view, 3> kChannelTexts = {"api", "extension", "desktop"};

}  // namespace

std::string_view outcome_text(Outcome o) { return kOutcomeTexts[static_cast<std::size_t>(o)]; }
std::span<const std::string_view> outcome_texts() { return kOutcomeTexts; }
std::string_view outcome_name(Outcome o) { return kOutcomeNames[static_cast<std::size_t>(o)]; }

std::optional<Outcome> outcome_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kOutcomeTexts.size(); ++i)
    if (kOutcomeTexts[i] == text) return static_cast<Outcome>(i);
  return std::nullopt;
}

Outcome parse_outcome(std::string_view text) { return outcome_from_text(text).value_or(Outcome::sent); }

std::string_view channel_text(Channel c) { return kChannelTexts[static_cast<std::size_t>(c)]; }

Channel parse_channel(std::string_view text) {
  if (text == "extension") return Channel::extension;
  if (text == "desktop") return Channel::desktop;
  return Channel::api;
}

ActivityRecord ActivityRecord::make(std::string provider, std::string route, std::string mode, std::int64_t at_ms) {
  ActivityRecord r;
  r.at_ms = at_ms;
  r.provider = std::move(provider);
  r.route = std::move(route);
  r.mode = std::move(mode);
  return r;
}

bj::value to_json(const ActivityRecord& r) {
  bj::object o;
  o.reserve(17);
  o.emplace("at_ms", r.at_ms);
  o.emplace("channel", channel_text(r.channel));
  o.emplace("provider", r.provider);
  o.emplace("route", r.route);
  o.emplace("model", json_values::or_null(r.model));
  o.emplace("mode", r.mode);
  o.emplace("redacted", json_values::counts(r.redacted));
  o.emplace("restored", r.restored);
  o.emplace("unknown_placeholders", r.unknown_placeholders);
  o.emplace("unknown_events", r.unknown_events);
  o.emplace("unsupported_parts", r.unsupported_parts);
  o.emplace("documents", r.documents);
  o.emplace("document_pages", r.document_pages);
  o.emplace("outcome", outcome_text(r.outcome));
  o.emplace("added_ms", r.added_ms);
  o.emplace("upstream_status", json_values::or_null(r.upstream_status));
  o.emplace("error", json_values::or_null(r.error));
  return o;
}

std::string kind_counts_json(const KindCounts& counts) {
  if (counts.empty()) return "{}";
  return kelp_text::json::write(json_values::counts(counts));
}

KindCounts parse_kind_counts(std::string_view text) {
  KindCounts out;
  if (text.empty()) return out;
  auto parsed = kelp_text::json::parse(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [key, value] : parsed->get_object()) {
    if (value.is_uint64()) {
      out.emplace(std::string(key), value.get_uint64());
    } else if (value.is_int64() && value.get_int64() >= 0) {
      out.emplace(std::string(key), static_cast<std::uint64_t>(value.get_int64()));
    } else {
      return {};
    }
  }
  return out;
}

}  // namespace kelp_proxy
