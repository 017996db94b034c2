#include "engine/detectors/natid.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdint>

#include "engine/detectors/scan.h"
#include "text/unicode.h"

namespace kelp_engine::detect::natid {

namespace unicode = kelp_text::unicode;
using kelp_text::Regex;
using kelp_text::RegexMatch;

namespace {

const Regex& pattern(Locale l) {
  static const std::array<Regex, 9> all = {
      builtin_pattern(R"(\G\b\d{3}-\d{2}-\d{4}\b)"),
      builtin_pattern(R"(\G\b[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?\d{2} ?\d{2} ?\d{2} ?[A-D]\b)"),
      builtin_pattern(R"(\G\b[1-9]\d(?: ?\d{3}){3}\b)"),
      builtin_pattern(R"(\G\b[12] ?\d{2} ?(?:0[1-9]|1[0-2]|[2-9]\d) ?(?:\d{2}|2[AB]) ?\d{3} ?\d{3} ?\d{2}\b)"),
      builtin_pattern(R"(\G\b(?:\d{8}|[XYZ]-?\d{7})-?[A-Z]\b)"),
      builtin_pattern(R"(\G\b[A-Z]{6}\d{2}[A-EHLMPR-T]\d{2}[A-Z]\d{3}[A-Z]\b)"),
      builtin_pattern(R"(\G\b\d{4}\.?\d{2}\.?\d{3}\b)"),
      builtin_pattern(R"(\G\b\d{11}\b)"),
      builtin_pattern(R"(\G\b[1-9]\d{12}\b)"),
  };
  return all[static_cast<int>(l)];
}

bool (*validator(Locale l))(std::string_view) {
  switch (l) {
    case Locale::US: return ssn;
    case Locale::GB: return nino;
    case Locale::DE: return steuer_id;
    case Locale::FR: return nir;
    case Locale::ES: return dni;
    case Locale::IT: return codice_fiscale;
    case Locale::NL: return bsn;
    case Locale::PL: return pesel;
    case Locale::RO: return cnp;
  }
  return ssn;
}

// A decimal number of ASCII digits (at most 18), or nothing.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Where a match of the locale's pattern may start, given a run of digits and the run after it (or
// null); the starts come out in increasing order. Every pattern's first digit follows a non-digit,
// and its first run of digits has a length that the pattern fixes, which rules out most runs
// before the pattern is tried.
template <class Fn>
[[gnu::always_inline]] inline void starts(Locale l, std::string_view text, const DigitRun& run, const DigitRun* next, Fn&& fn) {
  const std::size_t d = run.start;
  auto upper = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
      if (!ascii_upper(text[i])) return false;
    }
    return true;
  };
  auto xyz = [&](std::size_t i) { return text[i] == 'X' || text[i] == 'Y' || text[i] == 'Z'; };
  // No word character before the run: asked last, as it may decode a character.
  auto initial = [&] { return !word_before(text, d); };
  switch (l) {
    case Locale::US:
      // Three digits, "-", two digits, "-": phone numbers written 415-555-2671 fail here.
      if (run.digits == 3 && run.end < text.size() && text[run.end] == '-' && next && next->start == run.end + 1 &&
          next->digits == 2 && next->end < text.size() && text[next->end] == '-' && initial())
        fn(d);
      return;
    case Locale::GB:
      // The six digits are spaced in pairs or not at all, so the first run holds 2, 4 or 6.
      if (run.digits != 2 && run.digits != 4 && run.digits != 6) return;
      if (d >= 2 && upper(d - 2, 2)) {
        fn(d - 2);
      } else if (d >= 3 && text[d - 1] == ' ' && upper(d - 3, 2)) {
        fn(d - 3);
      }
      return;
    case Locale::DE:
      // Eleven digits, perhaps spaced after the second, fifth and eighth: the first run stops at
      // the first space or at the end, where a further digit would break the boundary, and the
      // run after the space holds one, two or three groups of three.
      if (text[d] != '0' && ascii_digit(text[d]) &&
          (run.digits == 11 ||
           ((run.digits == 2 || run.digits == 5 || run.digits == 8) && run.end < text.size() &&
            text[run.end] == ' ' && next && next->start == run.end + 1 && next->digits % 3 == 0 &&
            run.digits + next->digits <= 11)) &&
          initial())
        fn(d);
      return;
    case Locale::FR:
      if ((text[d] == '1' || text[d] == '2') && initial()) fn(d);
      return;
    case Locale::ES:
      if (run.digits == 7) {
        if (d >= 2 && text[d - 1] == '-' && xyz(d - 2)) {
          fn(d - 2);
        } else if (d >= 1 && xyz(d - 1)) {
          fn(d - 1);
        }
      }
      if (run.digits == 8 && initial()) fn(d);
      return;
    case Locale::IT:
      if (run.digits == 2 && d >= 6 && upper(d - 6, 6)) fn(d - 6);
      return;
    case Locale::NL:
      if ((run.digits == 4 || run.digits == 6 || run.digits == 9) && initial()) fn(d);
      return;
    case Locale::PL:
      if (run.digits == 11 && initial()) fn(d);
      return;
    case Locale::RO:
      if (run.digits == 13 && initial()) fn(d);
      return;
  }
}

// The lengths (as bits) of the first run of digits with which starts() may find a start; most
// runs of digits in text are of one digit or two, and are passed over on this alone.
std::uint64_t first_run_lengths(Locale l) {
  auto bits = [](std::initializer_list<int> ns) {
    std::uint64_t b = 0;
    for (const int n : ns) b |= std::uint64_t{1} << n;
    return b;
  };
  switch (l) {
    case Locale::US: return bits({3});
    case Locale::GB: return bits({2, 4, 6});
    case Locale::DE: return bits({2, 5, 8, 11});
    case Locale::FR: return ~std::uint64_t{0};
    case Locale::ES: return bits({7, 8});
    case Locale::IT: return bits({2});
    case Locale::NL: return bits({4, 6, 9});
    case Locale::PL: return bits({11});
    case Locale::RO: return bits({13});
  }
  return ~std::uint64_t{0};
}

// The fewest digits in a group of runs (NumberGroup) that holds a match beginning at its first
// digit, for the locales whose numbers do: the separators their patterns allow are the group's.
std::size_t group_digits(Locale l) {
  switch (l) {
    case Locale::US: return 9;
    case Locale::DE: return 11;
    case Locale::FR: return 6;  // up to "2A" or "2B", the Corsican departments
    case Locale::NL: return 9;
    case Locale::PL: return 11;
    case Locale::RO: return 13;
    case Locale::GB:
    case Locale::ES:
    case Locale::IT: return 0;
  }
  return 0;
}

}  // namespace

std::optional<Locale> parse_locale(std::string_view text) {
  const std::string u = unicode::to_upper(text);
  if (u.size() != 2) return std::nullopt;
  static constexpr std::pair<std::string_view, Locale> kNames[] = {
      {"US", Locale::US}, {"GB", Locale::GB}, {"UK", Locale::GB}, {"DE", Locale::DE}, {"FR", Locale::FR},
      {"ES", Locale::ES}, {"IT", Locale::IT}, {"NL", Locale::NL}, {"PL", Locale::PL}, {"RO", Locale::RO},
  };
  for (const auto& [name, l] : kNames) {
    if (u == name) return l;
  }
  return std::nullopt;
}

std::vector<int> digits(std::string_view text) {
  std::vector<int> out;
  for (char c : text) {
    if (ascii_digit(c)) out.push_back(c - '0');
  }
  return out;
}

bool ssn(std::string_view t) {
  // area "-" group "-" serial; digits of any script are compared as written
  const std::size_t a = t.find('-');
  const std::size_t b = t.find('-', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return false;
  const std::string_view area = t.substr(0, a), group = t.substr(a + 1, b - a - 1), serial = t.substr(b + 1);
  if (area == "000" || area == "666" || area.substr(0, 1) == "9") return false;
  if (group == "00" || serial == "0000") return false;
  return true;
}

bool nino(std::string_view t) {
  static constexpr std::string_view kRefused[] = {"BG", "GB", "NK", "KN", "TN", "NT", "ZZ"};
  for (std::string_view r : kRefused) {
    if (t.substr(0, 2) == r) return false;
  }
  return true;
}

bool steuer_id(std::string_view t) {
  const std::vector<int> d = digits(t);
  if (d.size() != 11) return false;
  int counts[10] = {};
  for (int i = 0; i < 10; ++i) ++counts[d[i]];
  int repeated = 0;
  for (int c : counts) {
    if (c > 3) return false;
    if (c > 1) ++repeated;
  }
  if (repeated != 1) return false;
  int p = 10;
  for (int i = 0; i < 10; ++i) {
    int s = (d[i] + p) % 10;
    if (s == 0) s = 10;
    p = (2 * s) % 11;
  }
  int check = 11 - p;
  if (check == 10) check = 0;
  return check == d[10];
}

bool nir(std::string_view t) {
  std::string s;
  for (char c : t) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') s.push_back(c);
  }
  if (s.size() <= 13) return false;
  std::string number = s.substr(0, 13);
  if (const std::size_t at = number.find("2A"); at != std::string::npos) number.replace(at, 2, "19");
  if (const std::size_t at = number.find("2B"); at != std::string::npos) number.replace(at, 2, "18");
  const auto n = decimal(number);
  const auto k = decimal(std::string_view(s).substr(13));
  return n && k && *k == 97 - (*n % 97);
}

bool dni(std::string_view t) {
  std::string s;
  for (char c : t) {
    if (c != '-') s.push_back(c);
  }
  if (s.size() < 2) return false;
  const char letter = s.back();
  std::string number = s.substr(0, s.size() - 1);
  if (number[0] == 'X') number[0] = '0';
  else if (number[0] == 'Y') number[0] = '1';
  else if (number[0] == 'Z') number[0] = '2';
  const auto n = decimal(number);
  static constexpr std::string_view kLetters = "TRWAGMYFPDXBNJZSQVHLCKE";
  return n && letter == kLetters[*n % 23];
}

bool codice_fiscale(std::string_view t) {
  if (t.size() != 16) return false;  // digits of another script make it longer
  static constexpr int kOdd[26] = {1,  0,  5,  7,  9,  13, 15, 17, 19, 21, 2,  4,  18,
                                   20, 11, 3,  6,  8,  12, 14, 16, 10, 22, 25, 24, 23};
  static constexpr int kOddDigit[10] = {1, 0, 5, 7, 9, 13, 15, 17, 19, 21};
  int sum = 0;
  for (int i = 0; i < 15; ++i) {
    const char c = t[i];
    const bool digit = ascii_digit(c);
    if (!digit && !ascii_upper(c)) return false;
    if (i % 2 == 1) {  // positions 2, 4, ..., 14
      sum += digit ? c - '0' : c - 'A';
    } else {
      sum += digit ? kOddDigit[c - '0'] : kOdd[c - 'A'];
    }
  }
  return t[15] == 'A' + sum % 26;
}

bool bsn(std::string_view t) {
  const std::vector<int> d = digits(t);
  if (d.size() != 9) return false;
  bool same = true;
  for (int x : d) same = same && x == d[0];
  if (same) return false;
  int sum = -d[8];
  for (int i = 0; i < 8; ++i) sum += (9 - i) * d[i];
  return sum % 11 == 0;
}

bool pesel(std::string_view t) {
  const std::vector<int> d = digits(t);
  if (d.size() != 11) return false;
  const int month = (10 * d[2] + d[3]) % 20;
  const int day = 10 * d[4] + d[5];
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  static constexpr int kWeights[10] = {1, 3, 7, 9, 1, 3, 7, 9, 1, 3};
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += kWeights[i] * d[i];
  return (10 - sum % 10) % 10 == d[10];
}

bool cnp(std::string_view t) {
  const std::vector<int> d = digits(t);
  if (d.size() != 13) return false;
  const int month = 10 * d[3] + d[4];
  const int day = 10 * d[5] + d[6];
  const int county = 10 * d[7] + d[8];
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (!((county >= 1 && county <= 52) || county == 70)) return false;
  static constexpr int kWeights[12] = {2, 7, 9, 1, 4, 6, 3, 5, 8, 2, 7, 9};
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += kWeights[i] * d[i];
  int r = sum % 11;
  if (r == 10) r = 1;
  return r == d[12];
}

kelp::expected<NatId, std::string> NatId::make(const std::vector<std::string>& entries) {
  std::vector<Locale> out;
  for (const std::string& e : entries) {
    const auto l = parse_locale(e);
    if (!l) return kelp::make_unexpected(e);
    out.push_back(*l);
  }
  return NatId(std::move(out));
}

namespace {

bool nino_first(char c) { return ascii_upper(c) && c != 'D' && c != 'F' && c != 'I' && c != 'Q' && c != 'U' && c != 'V'; }
bool nino_second(char c) { return nino_first(c) && c != 'O'; }

// The end of a National Insurance number's match at `s`, where the character before is no word
// character, read by hand: 0 where there is none, npos where a character outside ASCII (a digit of
// another script, a letter after the number) leaves the answer to the pattern. Each optional space
// stands before a digit or the last letter, which a space never is, so the match is the one way
// through.
std::size_t nino_end(std::string_view text, std::size_t s) {
  const std::size_t n = text.size();
  if (s + 2 > n || !nino_first(text[s]) || !nino_second(text[s + 1])) return 0;
  std::size_t at = s + 2;
  auto space = [&] {
    if (at < n && text[at] == ' ') ++at;
  };
  for (int pair = 0; pair < 3; ++pair) {
    space();
    for (int k = 0; k < 2; ++k, ++at) {
      if (at == n) return 0;
      if (static_cast<unsigned char>(text[at]) >= 0x80) return npos;
      if (!ascii_digit(text[at])) return 0;
    }
  }
  space();
  if (at == n || text[at] < 'A' || text[at] > 'D') return 0;
  ++at;
  if (at == n) return at;
  if (static_cast<unsigned char>(text[at]) >= 0x80) return npos;
  return ascii_alnum(text[at]) || text[at] == '_' ? 0 : at;
}

// The end of a number of fixed shape read by hand at `s`, where the character before is no word
// character: 0 where there is none, npos where a character outside ASCII leaves the answer to the
// pattern. In `shape`, "d" is a digit, "n" a digit other than 0, "?" makes the character after it
// optional, and any other character stands for itself. Each optional character stands before a
// digit, which it never is, so the match is the one way through; a boundary ends it.
std::size_t shape_end(std::string_view text, std::size_t s, std::string_view shape) {
  const std::size_t n = text.size();
  std::size_t at = s;
  for (std::size_t k = 0; k < shape.size(); ++k, ++at) {
    const bool optional = shape[k] == '?';
    if (optional) ++k;
    if (at == n) return 0;
    const auto b = static_cast<unsigned char>(text[at]);
    if (b >= 0x80) return npos;
    switch (shape[k]) {
      case 'd':
        if (!ascii_digit(static_cast<char>(b))) return 0;
        break;
      case 'n':
        if (b < '1' || b > '9') return 0;
        break;
      default:
        if (b != static_cast<unsigned char>(shape[k])) {
          if (!optional) return 0;
          --at;
        }
    }
  }
  if (at == n) return at;
  if (static_cast<unsigned char>(text[at]) >= 0x80) return npos;
  return ascii_alnum(text[at]) || text[at] == '_' ? 0 : at;
}

// The shape of each locale's pattern where shape_end reads it, else empty.
constexpr std::string_view hand_shape(Locale l) {
  switch (l) {
    case Locale::US: return "ddd-dd-dddd";
    case Locale::DE: return "nd? ddd? ddd? ddd";
    case Locale::NL: return "dddd?.dd?.ddd";
    case Locale::PL: return "ddddddddddd";
    case Locale::RO: return "ndddddddddddd";
    case Locale::GB:
    case Locale::FR:
    case Locale::ES:
    case Locale::IT: return {};
  }
  return {};
}

// One locale's numbers, appended to `out`. A template, so that the locale's own reading of each
// run of digits is compiled in line.
template <Locale L>
void find_locale(const ScanText& scan, std::vector<Candidate>& out) {
  const std::string_view text = scan.text();
  RegexMatch m;
  const Regex& re = pattern(L);
  const auto valid = validator(L);
  const std::uint64_t lengths = first_run_lengths(L);
  std::size_t resume = 0;
  // The starts that a run allows, `next` the run after it in the list it is taken from.
  auto try_run = [&](const DigitRun& run, const DigitRun* next) {
    if ((lengths >> std::min<std::size_t>(run.digits, 63) & 1) == 0) return;
    starts(L, text, run, next, [&](std::size_t s) {
      // Every pattern begins with a boundary before a word character.
      if (s < resume || word_before(text, s)) return;
      constexpr std::string_view shape = hand_shape(L);
      std::size_t e = L == Locale::GB ? nino_end(text, s) : shape.empty() ? npos : shape_end(text, s, shape);
      if (e == 0) return;
      if (e == npos) {
        if (!match_at(re, text, s, m)) return;
        e = m.end();
      }
      resume = e;
      const std::string_view v = text.substr(s, e - s);
      // Four ASCII digits or more, all the same, are no number.
      std::size_t count = 0;
      char first = 0;
      bool same = true;
      for (const char c : v) {
        if (!ascii_digit(c)) continue;
        if (count++ == 0) first = c;
        same = same && c == first;
      }
      same = same && count >= 4;
      if (same || !word_bounded(text, s, e) || !valid(v)) return;
      out.push_back({Source::builtin(), kinds::natid(), s, e, priority::natid});
    });
  };
  if constexpr (L == Locale::GB || L == Locale::IT) {
    // A National Insurance number or a codice fiscale has a capital letter right before its
    // first digit, or for the former a space after two: only the runs so placed are looked at.
    // Their starts never look at the run after.
    for (const DigitRun& run : scan.capital_runs()) {
      const std::size_t d = run.start;
      if (!(ascii_upper(text[d - 1]) || (L == Locale::GB && text[d - 1] == ' '))) continue;
      try_run(run, nullptr);
    }
    return;
  }
  auto each = [&](const std::vector<DigitRun>& runs, std::size_t first, std::size_t last) {
    for (std::size_t r = first; r <= last; ++r) try_run(runs[r], r + 1 < runs.size() ? &runs[r + 1] : nullptr);
  };
  if constexpr (L == Locale::ES) {
    // A DNI may begin with letters, so every run is looked at.
    const std::vector<DigitRun>& runs = scan.digit_runs();
    if (!runs.empty()) each(runs, 0, runs.size() - 1);
    return;
  }
  // A number that begins at its first digit has no word character before it, so it begins in no
  // run held inside a word, and lies within one group of runs: only the large groups are looked
  // at. The run after a group's last is no part of it, as the starts see.
  const std::size_t fewest = group_digits(L);
  for (const NumberGroup& g : scan.large_groups()) {
    if (g.digits < fewest) continue;
    each(scan.large_runs(), g.first, g.last);
  }
}

}  // namespace

void NatId::find(const ScanText& scan, std::vector<Candidate>& out) const {
  // The first digit of every match follows a non-digit, so each locale tries its pattern only at
  // the few starts that a run of digits allows.
  for (const Locale l : locales_) {
    switch (l) {
      case Locale::US: find_locale<Locale::US>(scan, out); break;
      case Locale::GB: find_locale<Locale::GB>(scan, out); break;
      case Locale::DE: find_locale<Locale::DE>(scan, out); break;
      case Locale::FR: find_locale<Locale::FR>(scan, out); break;
      case Locale::ES: find_locale<Locale::ES>(scan, out); break;
      case Locale::IT: find_locale<Locale::IT>(scan, out); break;
      case Locale::NL: find_locale<Locale::NL>(scan, out); break;
      case Locale::PL: find_locale<Locale::PL>(scan, out); break;
      case Locale::RO: find_locale<Locale::RO>(scan, out); break;
    }
  }
}

}  // namespace kelp_engine::detect::natid
