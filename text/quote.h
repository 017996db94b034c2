#pragma once
// User-written text (a kind, a region, a rule name) as it stands in messages: in double quotation
// marks, with quotation marks, backslashes and control characters inside written as escapes.
#include <string>
#include <string_view>

namespace kelp_text {

std::string quoted(std::string_view text);

}  // namespace kelp_text
