#include "engine/detectors/iban.h"

#include <string>

#include "engine/detectors/scan.h"

namespace kelp_engine::detect::iban {

using kelp_text::Regex;
using kelp_text::RegexMatch;

namespace {

struct Country {
  char code[3];
  int length;
};

constexpr Country kCountries[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22}, {"BH", 22},
    {"BI", 27}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24}, {"DE", 22}, {"DJ", 27},
    {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FK", 18}, {"FO", 18}, {"FR", 27},
    {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22},
    {"IL", 23}, {"IQ", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32},
    {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21}, {"LY", 25}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19},
    {"MN", 20}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NI", 28}, {"NL", 18}, {"NO", 15}, {"OM", 23}, {"PK", 24},
    {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33}, {"SA", 24}, {"SC", 31},
    {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"SO", 23}, {"ST", 25}, {"SV", 28}, {"TL", 23},
    {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20}, {"YE", 30},
};

const Regex& pattern() {
  static const Regex re = builtin_pattern(R"(\G\b[A-Z]{2}[0-9]{2}(?: ?[A-Z0-9]){10,32})");
  return re;
}

bool upper_or_digit(char c) { return ascii_upper(c) || ascii_digit(c); }

// The end of the pattern's match at `s`, where two capital letters and two digits stand, read by
// hand: each of up to 32 characters after them is a capital letter or digit, or a space and one,
// as many as there are. Nothing follows them in the pattern, so that is its match. 0 where there
// is none, npos where a character outside ASCII before `s` leaves the boundary to the pattern.
std::size_t match_end(std::string_view text, std::size_t s) {
  if (s > 0 && static_cast<unsigned char>(text[s - 1]) >= 0x80) return npos;
  if (word_before(text, s)) return 0;
  const std::size_t n = text.size();
  std::size_t at = s + 4;
  int count = 0;
  for (; count < 32; ++count) {
    if (at + 1 < n && text[at] == ' ' && upper_or_digit(text[at + 1])) {
      at += 2;
    } else if (at < n && upper_or_digit(text[at])) {
      ++at;
    } else {
      break;
    }
  }
  return count >= 10 ? at : 0;
}

}  // namespace

int country_length(std::string_view code) {
  for (const Country& c : kCountries) {
    if (code == std::string_view(c.code, 2)) return c.length;
  }
  return 0;
}

bool checksum_ok(std::string_view iban) {
  if (iban.size() < 4) return false;
  int r = 0;
  auto step = [&r](char c) {
    if (ascii_digit(c)) {
      r = (r * 10 + (c - '0')) % 97;
    } else {
      r = (r * 100 + (c - 'A' + 10)) % 97;
    }
  };
  for (char c : iban.substr(4)) step(c);
  for (char c : iban.substr(0, 4)) step(c);
  return r == 1;
}

void Iban::find(const ScanText& scan, std::vector<Candidate>& out) const {
  // Every match begins with two upper-case letters and two ASCII digits: only such places are
  // tried, each read by hand (match_end) or with the pattern anchored there. The digits follow a
  // letter, so they begin a run.
  const std::string_view text = scan.text();
  const Regex& re = pattern();
  RegexMatch m;
  std::size_t resume = 0;
  std::string chars;
  // Mostly a run of digits follows no capital letter: only the runs that do are looked at.
  for (const DigitRun& run : scan.capital_runs()) {
    const std::size_t i = run.start;
    if (!ascii_upper(text[i - 1]) || !ascii_upper(text[i - 2]) || i + 1 >= text.size() || !ascii_digit(text[i]) ||
        !ascii_digit(text[i + 1])) {
      continue;
    }
    const std::size_t s = i - 2;
    if (s < resume) continue;
    std::size_t e = match_end(text, s);
    if (e == npos) e = match_at(re, text, s, m) ? m.end() : 0;
    if (e == 0) continue;
    resume = e;
    const int want = country_length(text.substr(s, 2));
    if (want == 0) continue;
    chars.clear();
    std::size_t end = s;
    for (std::size_t at = s; at < e && static_cast<int>(chars.size()) < want; ++at) {
      if (text[at] == ' ') continue;
      chars.push_back(text[at]);
      end = at + 1;
    }
    if (static_cast<int>(chars.size()) < want) continue;
    if (word_at(text, end) && text[end] != '_') continue;  // an account number may run into "_"
    if (!checksum_ok(chars)) continue;
    out.push_back({Source::builtin(), kinds::iban(), s, end, priority::iban});
  }
}

}  // namespace kelp_engine::detect::iban
