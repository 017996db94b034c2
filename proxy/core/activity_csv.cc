#include "proxy/core/activity_csv.h"

#include <cstdio>

namespace kelp_proxy {

std::string csv_field(std::string_view text) {
  std::string out;
  const bool guard = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  const bool quote = text.find_first_of("\",\n\r") != std::string_view::npos;
  if (!guard && !quote) return std::string(text);
  out.reserve(text.size() + 4);
  if (quote) out.push_back('"');
  if (guard) out.push_back('\'');
  for (char c : text) {
    if (c == '"' && quote) out.push_back('"');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

namespace {

// Two digits after the point, the nearest hundredth of the exact binary value, ties to even.
std::string two_decimals(double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void append_field(std::string& line, std::string_view text, bool first = false) {
  if (!first) line.push_back(',');
  line += csv_field(text);
}

}  // namespace

std::string activity_csv(std::span<const ActivityRecord> records) {
  std::string out(kActivityCsvHeader);
  out.push_back('\n');
  out.reserve(out.size() + records.size() * 128);
  std::string redacted;
  for (const ActivityRecord& r : records) {
    redacted.clear();
    for (const auto& [kind, n] : r.redacted) {
      if (!redacted.empty()) redacted.push_back(' ');
      redacted += kind;
      redacted.push_back('=');
      redacted += std::to_string(n);
    }
    append_field(out, std::to_string(r.at_ms), true);
    append_field(out, r.provider);
    append_field(out, r.route);
    append_field(out, r.model.value_or(""));
    append_field(out, r.mode);
    append_field(out, redacted);
    append_field(out, std::to_string(r.restored));
    append_field(out, std::to_string(r.unknown_placeholders));
    append_field(out, std::to_string(r.unknown_events));
    append_field(out, std::to_string(r.unsupported_parts));
    append_field(out, outcome_text(r.outcome));
    append_field(out, two_decimals(r.added_ms));
    append_field(out, r.upstream_status ? std::to_string(*r.upstream_status) : std::string());
    append_field(out, r.error.value_or(""));
    append_field(out, std::to_string(r.documents));
    append_field(out, std::to_string(r.document_pages));
    append_field(out, channel_text(r.channel));
    out.push_back('\n');
  }
  return out;
}

}  // namespace kelp_proxy
