#pragma once
// The backslash escapes that JSON strings, YAML double-quoted scalars and the quoted texts of our
// messages share.
#include <string>

namespace kelp_text {

// Appends the short escape of `c` (\" \\ \n \r \t) and returns true; returns false, appending
// nothing, for any other character.
inline bool append_short_escape(char32_t c, std::string& out) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

}  // namespace kelp_text
