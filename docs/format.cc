#include "docs/format.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>

namespace kelp_docs {
namespace {

std::string lower(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

bool Format::matches_name(std::string_view file_name) const {
  const std::string name = lower(file_name);
  std::string_view last(name);
  if (std::size_t slash = last.find_last_of("/\\"); slash != std::string_view::npos) last.remove_prefix(slash + 1);

  std::string_view ext, dot_name;
  if (std::size_t dot = last.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 != last.size())
    ext = last.substr(dot + 1);
  if (!last.empty() && last.front() == '.') {
    dot_name = last.substr(1);
    dot_name = dot_name.substr(0, dot_name.find('.'));
  }
  auto listed = [&](std::string_view s) {
    return !s.empty() && std::find(extensions.begin(), extensions.end(), s) != extensions.end();
  };
  return listed(ext) || listed(dot_name);
}

}  // namespace kelp_docs
