#pragma once
// Where to cut a long text for recognition: after a sentence when one ends in the second half of
// the allowed length, else after the last white space, else at the last character boundary.
#include <cstddef>
#include <string_view>

namespace kelp_ner::model {

// A cut such that text[0, cut) is at most `limit` bytes where possible, always on a character
// boundary and always after at least one character of a non-empty text.
std::size_t split_point(std::string_view text, std::size_t limit);

}  // namespace kelp_ner::model
