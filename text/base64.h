#pragma once
// Base64 in the standard alphabet (RFC 4648) with "=" padding, read strictly: the records that
// carry bodies between the browser side and Kelp must decode to exactly one byte string, so
// missing padding, stray bits in the last character, white space and any other byte are refused.
// (Inline documents in provider requests are read leniently elsewhere.)
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_text::base64 {

std::string encode(std::string_view bytes);
void encode(std::string_view bytes, std::string& out);

// The bytes, or a sentence saying where the text stops being base64.
[[nodiscard]] kelp::expected<std::string, std::string> decode(std::string_view text);

}  // namespace kelp_text::base64
