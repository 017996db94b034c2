#include "engine/detectors/email.h"


#include "engine/detectors/scan.h"

namespace kelp_engine::detect::email {

using kelp_text::Regex;
using kelp_text::RegexMatch;

namespace {

// An address in a URL's query or path is often percent-encoded: "%40" stands for its "@".
const Regex& pattern() {
  static const Regex re = builtin_pattern(
      R"(\G\b[a-z0-9._%+-]+(?:@|%40)[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*\.[a-z]{2,24}\b)",
      /*caseless=*/true);
  return re;
}

bool local_byte(char c) {
  return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

// Where the run of local-part characters that ends at `at` begins. Folding case by Unicode rules
// lets "k" and "s" match KELVIN SIGN and LATIN SMALL LETTER LONG S, so those two count as well.
std::size_t local_run_start(std::string_view text, std::size_t at) {
  while (at > 0) {
    if (local_byte(text[at - 1])) {
      --at;
    } else if (at >= 3 && text.compare(at - 3, 3, "\xE2\x84\xAA") == 0) {
      at -= 3;
    } else if (at >= 2 && text.compare(at - 2, 2, "\xC5\xBF") == 0) {
      at -= 2;
    } else {
      break;
    }
  }
  return at;
}

std::size_t char_len(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

}  // namespace

void Email::find(const ScanText& scan, std::vector<Candidate>& out) const {
  const std::string_view text = scan.text();
  // Every address holds exactly one "@" (or "%40") and its local part is the run of local-part characters
  // before it, so each "@" allows one try: at the first word boundary in that run. If the domain
  // after the "@" does not match from there, it matches from no later start either.
  const Regex& re = pattern();
  RegexMatch m;
  std::size_t resume = 0;
  for (const std::size_t q : scan.marks().at_signs) {
    if (q < resume) continue;
    std::size_t s = local_run_start(text, q);
    if (s < resume) s = resume;
    while (s < q && word_before(text, s) == word_at(text, s)) s += char_len(text, s);
    if (s >= q || !match_at(re, text, s, m)) continue;
    out.push_back({Source::builtin(), kinds::email(), m.start(), m.end(), priority::email});
    resume = m.end();
  }
}

}  // namespace kelp_engine::detect::email
