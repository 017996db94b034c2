#include "engine/detectors/phone.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <array>
#include <optional>

#include "engine/detectors/scan.h"
#include "text/unicode.h"

namespace kelp_engine::detect::phone {

namespace unicode = kelp_text::unicode;
using kelp_text::Regex;

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

constexpr std::string_view kRegions[] = {
    "AC", "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA", "BB", "BD", "BE",
    "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BW", "BY", "BZ", "CA", "CC", "CD", "CF",
    "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO",
    "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF", "GG",
    "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GT", "GU", "GW", "GY", "HK", "HN", "HR", "HT", "HU", "ID", "IE", "IL",
    "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM", "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW",
    "KY", "KZ", "LA", "LB", "LC", "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH",
    "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF",
    "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PR", "PS", "PT",
    "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW", "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM",
    "SN", "SO", "SR", "SS", "ST", "SV", "SX", "SY", "SZ", "TA", "TC", "TD", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO",
    "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI", "VN", "VU", "WF", "WS", "XK",
    "YE", "YT", "ZA", "ZM", "ZW",
};
static_assert(std::size(kRegions) == 245);

const Regex& date() {
  static const Regex re =
      builtin_pattern(R"(^(?:\d{4}[-/.]\d{1,2}[-/.]\d{1,2}|\d{1,2}[-/.]\d{1,2}[-/.]\d{2,4})$)");
  return re;
}
const Regex& date_prefix() {
  static const Regex re = builtin_pattern(R"(^\d{4}-\d{2}-\d{2}(?:[ T]|$))");
  return re;
}

// What date() and date_prefix() answer for a text of ASCII without line breaks, read off its
// groups of digits; nothing for other text, which the patterns judge.
std::optional<bool> ascii_date(std::string_view t) {
  std::size_t len[4] = {};
  std::size_t groups = 0;
  for (std::size_t at = 0; at <= t.size(); ++at) {
    const auto b = at < t.size() ? static_cast<unsigned char>(t[at]) : '\0';
    if (b >= 0x80 || b == '\n') return std::nullopt;
    if (at < t.size() && ascii_digit(static_cast<char>(b))) continue;
    // A group ends here: it is the digits since the last separator.
    const std::size_t begin = groups == 0 ? 0 : len[3];
    if (groups < 3) len[groups] = at - begin;
    ++groups;
    len[3] = at + 1;
    if (at < t.size() && b != '-' && b != '/' && b != '.') groups = 4;
  }
  const auto digits = [&](std::size_t from, std::size_t n) {
    return t.size() >= from + n && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(from),
                                               t.begin() + static_cast<std::ptrdiff_t>(from + n), ascii_digit);
  };
  // ^\d{4}-\d{2}-\d{2}(?:[ T]|$), searched: only its start is tied to the text's.
  if (digits(0, 4) && t.size() >= 10 && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) &&
      (t.size() == 10 || t[10] == ' ' || t[10] == 'T')) {
    return true;
  }
  if (groups != 3) return false;
  const auto in = [](std::size_t v, std::size_t lo, std::size_t hi) { return v >= lo && v <= hi; };
  return (len[0] == 4 && in(len[1], 1, 2) && in(len[2], 1, 2)) ||
         (in(len[0], 1, 2) && in(len[1], 1, 2) && in(len[2], 2, 4));
}

// A character of the pattern's middle class: a digit of any script, blank, ".", "(", ")", "/", "-".
bool middle_at(std::string_view text, std::size_t at, std::size_t* len) {
  if (const std::size_t n = number_separator_at(text, at); n != 0) {
    *len = n;
    return true;
  }
  return digit_at(text, at, len);
}

// The candidate with its no-break spaces written as spaces, as the rules below and the library
// read it.
std::string_view plain_spaces(std::string_view candidate, std::string& buffer) {
  if (std::none_of(candidate.begin(), candidate.end(), [](char c) { return c == '\xC2' || c == '\xE2'; })) {
    return candidate;
  }
  buffer.clear();
  for (std::size_t at = 0; at < candidate.size();) {
    const std::size_t n = no_break_space_at(candidate, at);
    buffer.push_back(n == 0 ? candidate[at] : ' ');
    at += n == 0 ? 1 : n;
  }
  return buffer;
}

bool parses_valid(const std::string& text, const std::string& region) {
  const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util->Parse(text, region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) return false;
  return util->IsValidNumber(number);
}

}  // namespace

bool known_region(std::string_view code) {
  return std::binary_search(std::begin(kRegions), std::end(kRegions), code);
}

kelp::expected<std::unique_ptr<Phone>, std::string> Phone::make(const std::vector<std::string>& entries) {
  std::vector<std::string> regions;
  for (const std::string& e : entries) {
    std::string u = unicode::to_upper(e);
    if (u.size() != 2 || !known_region(u)) return kelp::make_unexpected(e);
    regions.push_back(std::move(u));
  }
  return std::unique_ptr<Phone>(new Phone(std::move(regions)));
}

namespace {

// What the candidate text tells without the numbering-plan library: false for certain, or how to
// ask the library.
struct Triage {
  bool hopeless = true;
  bool international = false;
  bool nanp = false;   // a number count that US and CA may hold
  bool trunk = false;  // a national trunk prefix, which every other region needs

  bool tries(const std::string& region) const { return region == "US" || region == "CA" ? nanp : trunk; }
};

Triage triage(std::string_view t, const std::vector<std::string>& regions) {
  Triage r;
  const std::size_t digit_count =
      static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [](char c) { return ascii_digit(c); }));
  if (digit_count < 7 || digit_count > 15) return r;
  const std::optional<bool> dated = ascii_date(t);
  if (dated ? *dated : date().matches(t) || date_prefix().matches(t)) return r;
  const std::size_t dots = static_cast<std::size_t>(std::count(t.begin(), t.end(), '.'));
  if (dots == 1 && digit_count + 1 == t.size()) return r;  // a decimal number

  if (t[0] == '+' || (t.size() > 1 && t.substr(0, 2) == "00")) {
    r.hopeless = false;
    r.international = true;
    return r;
  }
  const bool separated = std::any_of(t.begin(), t.end(), number_separator);
  if (!separated && t[0] != '0') return r;
  if (dots > 0) {
    std::size_t piece = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i == t.size() || t[i] == ' ' || t[i] == '-' || t[i] == '.') {
        if (piece == 1) return r;
        piece = 0;
      } else {
        ++piece;
      }
    }
  }
  const std::size_t open = t.find_first_not_of('(');
  r.trunk = open != std::string_view::npos && t[open] == '0';
  r.nanp = digit_count == 10 || (digit_count == 11 && open != std::string_view::npos && t[open] == '1');
  r.hopeless = std::none_of(regions.begin(), regions.end(), [&](const std::string& g) { return r.tries(g); });
  return r;
}

// The library's verdict on a text that the cheap rules left open.
bool ask_library(std::string_view t, const Triage& r, const std::vector<std::string>& regions) {
  if (r.international) {
    // No default region: the number carries its country code.
    return parses_valid(t[0] == '+' ? std::string(t) : "+" + std::string(t.substr(2)), "ZZ");
  }
  const std::string text(t);
  for (const std::string& region : regions) {
    if (r.tries(region) && parses_valid(text, region)) return true;
  }
  return false;
}

}  // namespace

bool Phone::check(std::string_view candidate) const {
  std::string buffer;
  const std::string_view t = plain_spaces(candidate, buffer);
  const Triage r = triage(t, regions_);
  return !r.hopeless && ask_library(t, r, regions_);
}

bool Phone::verdict(std::string_view written) const {
  // Texts that the cheap rules settle are not cached: the cache keeps its room for the verdicts
  // that cost a call into the library.
  std::string buffer;
  const std::string_view candidate = plain_spaces(written, buffer);
  const Triage r = triage(candidate, regions_);
  if (r.hopeless) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = cache_.find(candidate);
    if (it != cache_.end()) return it->second;
  }
  const bool v = ask_library(candidate, r, regions_);
  std::lock_guard<std::mutex> lock(mu_);
  ++checks_;
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_.insert_or_assign(std::string(candidate), v);
  return v;
}

std::size_t Phone::checks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return checks_;
}

std::size_t Phone::cache_size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.size();
}

void Phone::find(const ScanText& scan, std::vector<Candidate>& out) const {
  // A match is a digit (perhaps after "+" or "("), 5 to 22 characters of the middle class and a
  // last digit, so it lies inside one run of middle-class characters that begins with a digit.
  // A run, or the rest of one, of fewer than 7 characters holds no match and is passed over:
  // most are told so by their runs of digits and the separators between them, without a look at
  // each digit.
  const std::string_view text = scan.text();
  // A run held inside a word has no separator after it and a word character before each digit.
  const std::vector<DigitRun>& runs = scan.large_runs();
  std::vector<std::size_t> chars;  // byte offsets of the run's characters
  std::size_t resume = 0;
  DigitCursor cursor(text, runs);
  // A run of the middle class that begins with a digit is the rest of a group of runs (its
  // separators are the class's), so a group of fewer than 7 characters is passed over whole, and
  // so is one of fewer than 7 digits, as the check (triage) refuses every candidate in it.
  for (const NumberGroup& g : scan.large_groups()) {
    if (g.chars < 7 || g.digits < 7) continue;
    const std::size_t stop = runs[g.last].end;
    for (std::size_t p = cursor.next_at_run(g.first); p != npos && p < stop;) {
      std::size_t r = static_cast<std::size_t>(&cursor.run() - runs.data());
      // From the group's first run on, the count below is the group's characters, 7 or more (as
      // asked above): it is made only from a later run.
      if (p == runs[r].start && r != g.first) {
        std::size_t count = 0, at = p;
        while (true) {
          count += runs[r].digits;
          at = runs[r].end;
          for (std::size_t n = number_separator_at(text, at); n != 0; n = number_separator_at(text, at)) {
            at += n;
            ++count;
          }
          if (count >= 7 || r + 1 == runs.size() || runs[r + 1].start != at) break;
          ++r;
        }
        if (count < 7) {
          p = cursor.next(std::max(at, resume));
          continue;
        }
      }
      chars.clear();
      std::size_t at = p, len = 1;
      while (middle_at(text, at, &len)) {
        chars.push_back(at);
        at += len;
      }
      const std::size_t run_end = at;
      // Each start tried is at or after `resume`: none is left once it reaches the run's end.
      for (std::size_t i = 0; i + 7 <= chars.size() && resume < run_end; ++i) {
        const std::size_t q = chars[i];
        if (q < resume || !digit_at(text, q)) continue;
        std::size_t s = q;
        if (q > 0 && q - 1 >= resume && (text[q - 1] == '+' || text[q - 1] == '(')) s = q - 1;
        // The match is the digit, 5 to 22 characters of the run and a last digit, as many as there
        // are: the last digit of the run within reach, at the earliest the sixth character on.
        std::size_t me = npos;
        for (std::size_t j = std::min(chars.size() - 1, i + 23); j >= i + 6; --j) {
          if (digit_at(text, chars[j])) {
            me = j + 1 < chars.size() ? chars[j + 1] : run_end;
            break;
          }
        }
        if (me == npos) continue;
        resume = me;
        std::size_t start = s;
        if (text[start] == '(' && text.substr(start, me - start).find(')') == std::string_view::npos) ++start;
        if (start > 0) {
          const char b = text[start - 1];
          if (word_before(text, start) || b == '+' || b == '-' || b == '.' || b == '/') continue;
        }
        if (word_at(text, me)) continue;
        if (me + 1 < text.size() && text[me] == '.' && ascii_digit(text[me + 1])) continue;
        if (verdict(text.substr(start, me - start))) {
          out.push_back({Source::builtin(), kinds::phone(), start, me, priority::phone});
        }
      }
      p = cursor.next(std::max(run_end, resume));
    }
  }
}

}  // namespace kelp_engine::detect::phone
