#pragma once
// The texts made of an external tool's output for an error message.
#include <string>
#include <string_view>

namespace kelp_intercept {

// The text with invalid UTF-8 replaced by U+FFFD and white space cut from both ends.
std::string trimmed(std::string_view text);
// The first line of the text, as trimmed() gives it; empty when there is none.
std::string first_line(std::string_view text);
// The first line that holds `word`, trimmed; empty when none does.
std::string line_with(std::string_view text, std::string_view word);
// A failed tool's error: its standard error trimmed, or "{program} failed" when that is empty.
std::string tool_error(std::string_view program, std::string_view err);

}  // namespace kelp_intercept
