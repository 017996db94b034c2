#include "engine/detectors/url.h"

#include <algorithm>

#include "engine/detectors/ip.h"
#include "engine/detectors/scan.h"

namespace kelp_engine::detect::url {

using kelp_text::Regex;
using kelp_text::RegexMatch;

namespace {

const Regex& pattern() {
  static const Regex re = builtin_pattern(R"(\G\bhttps?://[^\s<>"'`\\]+)", /*caseless=*/true);
  return re;
}

bool trailing_punct(char c) { return c == '.' || c == ',' || c == '!' || c == ':' || c == ';' || c == '?'; }

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (ascii_upper(x) ? x + 32 : x) == (ascii_upper(y) ? y + 32 : y);
         });
}

bool local_host(std::string_view h) {
  if (ieq(h, "localhost")) return true;
  if (h.size() >= 10 && ieq(h.substr(h.size() - 10), ".localhost")) return true;
  if (const auto a = ip::parse_v4(h); a && (*a)[0] == 127) return true;
  if (const auto a = ip::parse_v6(h)) {
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    if (*a == one) return true;
  }
  return false;
}

}  // namespace

std::size_t trimmed_end(std::string_view url) {
  // Bracket counts are kept up to date as characters are dropped, so a long tail of closing
  // brackets costs one pass, not one count per bracket.
  static constexpr char kOpen[] = "([{";
  static constexpr char kClose[] = ")]}";
  long opens[3] = {}, closes[3] = {};
  for (char c : url) {
    for (int i = 0; i < 3; ++i) {
      opens[i] += c == kOpen[i];
      closes[i] += c == kClose[i];
    }
  }
  auto drop = [&](std::size_t& end) {
    const char c = url[--end];
    for (int i = 0; i < 3; ++i) {
      opens[i] -= c == kOpen[i];
      closes[i] -= c == kClose[i];
    }
  };
  std::size_t end = url.size();
  while (true) {
    const std::size_t before = end;
    while (end > 0 && trailing_punct(url[end - 1])) drop(end);
    if (end > 0) {
      for (int i = 0; i < 3; ++i) {
        if (url[end - 1] == kClose[i] && closes[i] > opens[i]) {
          drop(end);
          break;
        }
      }
    }
    if (end == before) return end;
  }
}

std::string_view host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("#/?"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find(']'));
  }
  return rest.substr(0, rest.find(':'));
}

void Url::find(const ScanText& scan, std::vector<Candidate>& out) const {
  const std::string_view text = scan.text();
  // A match starts with "http" or "https" (any case) right before "://": only those places are
  // tried. A long S folds to "s", so the scheme may be six bytes long.
  const Regex& re = pattern();
  RegexMatch m;
  std::size_t resume = 0;
  for (const std::size_t c : scan.marks().separators) {
    if (c < resume || c < 4 || c + 2 >= text.size() || text[c] != ':' || text[c + 1] != '/' || text[c + 2] != '/') {
      continue;
    }
    bool matched = false;
    for (std::size_t back = std::min<std::size_t>(6, c); back >= 4 && !matched; --back) {
      const std::size_t s = c - back;
      if (s < resume || (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) continue;
      matched = match_at(re, text, s, m);
    }
    if (!matched) continue;
    resume = m.end();
    const std::string_view span = text.substr(m.start(), m.end() - m.start());
    const std::size_t end = trimmed_end(span);
    if (end < 9) continue;
    if (local_host(host(span.substr(0, end)))) continue;
    out.push_back({Source::builtin(), kinds::url(), m.start(), m.start() + end, priority::url});
  }
}

}  // namespace kelp_engine::detect::url
