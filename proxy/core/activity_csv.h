#pragma once
// The activity export as CSV text: a header line, then one line per record, fields guarded so
// that a spreadsheet never evaluates one as a formula. Lines end with a single line feed.
#include <span>
#include <string>
#include <string_view>

#include "proxy/core/activity_record.h"

namespace kelp_proxy {

inline constexpr std::string_view kActivityCsvHeader =
    "time_ms,provider,route,model,mode,redacted,restored,unknown_placeholders,unknown_events,"
    "unsupported_parts,outcome,added_ms,upstream_status,error,documents,document_pages,channel";

// One field. A text starting with "=", "+", "-", "@", a tab or a carriage return gets an
// apostrophe in front (spreadsheets strip leading white space before they look for a formula);
// then a text holding a double quote, a comma, a line feed or a carriage return is enclosed in
// double quotes with inner double quotes doubled (a bare carriage return would otherwise end the
// row in many readers, starting a new, unguarded one).
std::string csv_field(std::string_view text);

// The header line and one line per record, in the given order.
std::string activity_csv(std::span<const ActivityRecord> records);

}  // namespace kelp_proxy
