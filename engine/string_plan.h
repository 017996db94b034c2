#pragma once
// What redacting one string of a request body came to, kept in the scan cache so that the same
// string sent again (a conversation is re-sent whole with every turn) is neither unescaped, read
// as JSON nor scanned: what was found in it, to be counted and numbered as it was met, and where
// its values stand in its literal. Only strings that go out as their literal with each value's
// bytes replaced by its placeholder are kept so: that holds where every literal holding a value
// is escaped as JSON writing escapes (engine/body_pass.cc), and then it holds whatever
// placeholders the values get.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/report.h"
#include "engine/walk.h"

namespace kelp_engine {

struct StringPlan {
  // Every finding and pasted placeholder met in the string, JSON text inside it included, in the
  // order met; the matches' ranges are into `values`.
  Scanned found;
  std::string values;
  // A value's bytes in the literal (quotes included), and how many times its placeholder is
  // escaped there: once for the string of the body, and once more for each level of JSON text
  // the value is inside.
  struct Hole {
    std::uint32_t start, end;
    std::uint32_t match;  // into found.matches
    std::uint32_t escapes;
  };
  std::vector<Hole> holes;  // by start, one per match; none when the string goes out as it came
};

// Match i's placeholder.
using PlaceholderOf = FnRef<std::string_view(std::size_t)>;

// `text` escaped for the inside of a JSON string `times` times over, appended to `out`.
void append_escaped(std::string_view text, std::size_t times, std::string& out);

// The literal with each hole holding its placeholder, appended to `out`.
void fill(std::string_view literal, const StringPlan& plan, PlaceholderOf placeholder, std::string& out);

// The first time a plan's string is written, each placeholder is written as a marker of its
// match and of how many times it is escaped. Escaping leaves a marker as it is: it starts with a
// byte valid UTF-8 never holds, and the rest are bytes from 0x80 up.
inline constexpr std::size_t kMarkerSize = 7;
void append_marker(std::size_t match, std::size_t escapes, std::string& out);

// `marked` (the string written with markers) appended to `out` with each marker replaced by its
// placeholder, escaped as often as the marker says. True, with the holes noted in `plan`, when
// `marked` is `literal` with each match's value, escaped as often as its placeholder, replaced by
// a marker, every match once; false otherwise (`out` is right then too, but the plan is not to
// be kept).
bool resolve(std::string_view literal, std::string_view marked, PlaceholderOf placeholder, StringPlan& plan,
             std::string& out);

}  // namespace kelp_engine
