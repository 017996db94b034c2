#pragma once
// Page text of a chat site with its placeholders shown as the real values. Only exact
// placeholders are replaced here, and a value that could break out of the text it is put into
// (a quotation mark, "<", "\" or a control character) is left as its placeholder: the page
// inserts this text into its own markup.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "engine/kind.h"
#include "web/records.h"

namespace kelp_web::host {
class Host;
}

namespace kelp_web::session {

// The text with each exact placeholder whose value the scope holds, and that is safe to show,
// replaced; and how many were.
std::pair<std::string, std::uint64_t> restore_in_page_data(host::Host& host, const kelp_engine::ScopeId& scope,
                                                           std::string_view text);

}  // namespace kelp_web::session

namespace kelp_web::page_data {

// Whether a value may be written into page text.
bool safe_in_page(std::string_view value);

// Restores the page of a protected site in redact mode with a conversation given; otherwise the
// text as it came. Records the exchange when anything was restored.
PageDataResult restore(host::Host& host, const PageData& page);

}  // namespace kelp_web::page_data
