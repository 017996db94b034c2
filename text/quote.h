#pragma once
// User-written text (a kind, a region, a rule name, a key of a configuration file) as it stands
// in messages. Messages reach logs and windows, so what they quote is bounded and escaped: a file
// can neither flood a log line nor forge or colour one with newline and escape bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelp_text {

// The most bytes of input a message quotes; a longer text is cut at a character boundary and
// "…" marks the cut.
inline constexpr std::size_t kQuoteLimit = 100;

// In double quotation marks, with quotation marks, backslashes and control characters inside
// written as escapes; bounded as above.
std::string quoted(std::string_view text);
// Between backticks (the form of keys and names in configuration refusals), with backslashes
// and control characters escaped; bounded as above.
std::string ticked(std::string_view text);
// The text with backslashes and control characters escaped and bounded as above, without marks
// around it (keys in the place of a refusal, "a.b[2].c").
std::string escaped(std::string_view text);

}  // namespace kelp_text
