#include "engine/detectors/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/detectors/scan.h"

namespace kelp_engine::detect::ip {

using kelp_text::Regex;
using kelp_text::RegexMatch;

namespace {

const Regex& v4_pattern() {
  static const Regex re = builtin_pattern(R"(\G\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  return re;
}

// Whether a "." follows within the first four characters: every match has one there. Checked
// before the pattern, which would otherwise look far ahead for the "." it needs.
bool dot_soon(std::string_view text, std::size_t d) {
  std::size_t at = d, len = 1;
  for (int i = 0; i < 4 && at < text.size(); ++i) {
    if (text[at] == '.') return i > 0;
    if (!digit_at(text, at, &len)) return false;
    at += len;
  }
  return false;
}

// The pattern's answer at the start of run `r`, read off the runs of digits where they are all
// ASCII: four runs of one to three digits, each of the first three followed by "." and the next
// run right after it, and no word character after the last. A run holds every digit in a row, so
// a longer one fails every way the pattern could split it. The end of the match, 0 where there is
// none, or npos where a character outside ASCII leaves the answer to the pattern.
std::size_t quad_end(std::string_view text, const std::vector<DigitRun>& runs, std::size_t r) {
  if (runs[r].start > 0 && static_cast<unsigned char>(text[runs[r].start - 1]) >= 0x80) return npos;
  for (int k = 0; k < 4; ++k, ++r) {
    if (r == runs.size()) return 0;
    const DigitRun& run = runs[r];
    if (!run.ascii()) return npos;
    if (run.digits > 3) return 0;
    if (k == 3) {
      if (run.end == text.size()) return run.end;
      const auto b = static_cast<unsigned char>(text[run.end]);
      if (b >= 0x80) return npos;
      return ascii_alnum(static_cast<char>(b)) || b == '_' ? 0 : run.end;
    }
    if (run.end == text.size() || text[run.end] != '.' || r + 1 == runs.size() || runs[r + 1].start != run.end + 1) {
      return 0;
    }
  }
  return 0;
}

bool hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::size_t v6_shape_end(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  // The hexadecimal digits from `p`, counted up to five: more than four never make a part.
  auto digits = [&](std::size_t p) {
    std::size_t q = p;
    while (q < n && q - p < 5 && hex(text[q])) ++q;
    return q - p;
  };
  auto colon = [&](std::size_t p) { return p < n && text[p] == ':'; };
  // A part followed by ":", as long as it can be; a shorter one would leave a digit before the
  // ":", so none other matches.
  auto part = [&](std::size_t p) {
    const std::size_t h = digits(p);
    return h <= 4 && colon(p + h) ? p + h + 1 : npos;
  };
  std::size_t p = npos;
  if (digits(at) > 0) {
    p = part(at);
  } else if (colon(at) && colon(at + 1)) {
    p = at + 2;
  }
  if (p == npos) return npos;
  int parts = 0;
  for (std::size_t q; parts < 7 && (q = part(p)) != npos; ++parts) p = q;
  if (parts == 0) return npos;
  p += std::min<std::size_t>(digits(p), 4);
  if (p < n && text[p] == '%') {
    // Letters and digits; folded by case, KELVIN SIGN is a "k" and LONG S an "s".
    std::size_t q = p + 1;
    while (true) {
      if (q < n && ascii_alnum(text[q])) {
        ++q;
      } else if (text.substr(q, 3) == "\xE2\x84\xAA") {
        q += 3;
      } else if (text.substr(q, 2) == "\xC5\xBF") {
        q += 2;
      } else {
        break;
      }
    }
    if (q > p + 1) p = q;
  }
  return p;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t begin = at;
    int v = 0;
    while (at < text.size() && ascii_digit(text[at]) && at - begin < 3) v = v * 10 + (text[at++] - '0');
    const std::size_t len = at - begin;
    if (len == 0 || v > 255 || (len > 1 && text[begin] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(v);
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  // The standard parser also reads an IPv4 tail; the pattern never hands it one with dots, and
  // the web-address check wants it read as the standard parser would.
  if (text.size() > 45) return std::nullopt;
  const std::string z(text);
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

void Ip::find(const ScanText& text, std::vector<Candidate>& out) const {
  find_v4(text, out);
  find_v6(text, out);
}

void Ip::find_v4(const ScanText& scan, std::vector<Candidate>& out) const {
  // A match begins at a digit after a non-word character; only those are tried.
  const std::string_view text = scan.text();
  const Regex& re = v4_pattern();
  RegexMatch m;
  std::size_t resume = 0;
  // A run held inside a word follows a word character. The four runs of a match are one group
  // ("." is among its separators), so only groups of four runs or more are looked at.
  const std::vector<DigitRun>& runs = scan.large_runs();
  DigitCursor cursor(text, runs);
  for (const NumberGroup& g : scan.large_groups()) {
    if (g.runs() < 4) continue;
    const std::size_t stop = runs[g.last].end;
    for (std::size_t d = cursor.next_at_run(g.first); d != npos && d < stop;) {
      const DigitRun& run = cursor.run();
      std::size_t e = 0;
      if (d >= resume && !word_before(text, d)) {
        e = d == run.start ? quad_end(text, runs, static_cast<std::size_t>(&run - runs.data())) : npos;
        if (e == npos) e = dot_soon(text, d) && match_at(re, text, d, m) ? m.end() : 0;
      }
      if (e == 0) {
        // The other digits of this run follow a digit: no match starts there.
        d = cursor.next(run.end);
        continue;
      }
      const std::size_t s = d;
      resume = e;
      d = cursor.next(e);
      if (s > 0 && text[s - 1] == '.') continue;
      if (e + 1 < text.size() && text[e] == '.' && ascii_digit(text[e + 1])) continue;
      const auto a = parse_v4(text.substr(s, e - s));
      if (!a) continue;
      const auto& o = *a;
      if (o[0] == 127 || (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0)) continue;
      const bool priv = o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168) ||
                        (o[0] == 169 && o[1] == 254) || (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255);
      if (priv && !include_private_) continue;
      out.push_back({Source::builtin(), kinds::ip(), s, e, priority::ip});
    }
  }
}

void Ip::find_v6(const ScanText& scan, std::vector<Candidate>& out) const {
  // Every match has its first colon within its first five characters and a second colon at most
  // five characters after the first, so only colons with a colon close behind are looked at, and
  // only starts in the run of hexadecimal digits just before them.
  const std::string_view text = scan.text();
  std::size_t resume = 0;
  std::size_t tried = 0;  // starts below this have been tried
  std::size_t at = 0;
  for (const std::size_t c : scan.marks().separators) {
    if (c < at || text[c] != ':') continue;
    at = c + 1;
    const std::size_t window_end = std::min(text.size(), c + 6);
    std::size_t next = c + 1;
    while (next < window_end && text[next] != ':') ++next;
    if (next == window_end) continue;
    std::size_t lo = c;
    while (lo > 0 && c - lo < 4 && hex(text[lo - 1])) --lo;
    std::size_t s = std::max({lo, tried, resume});
    std::size_t shape_end = npos;
    for (; s <= c && shape_end == npos; ++s) shape_end = v6_shape_end(text, s);
    tried = c + 1;
    if (shape_end == npos) continue;
    const std::size_t start = s - 1;
    std::size_t end = shape_end;
    resume = end;
    tried = end;
    at = std::max(at, end);
    if (start > 0 && (word_before(text, start) || text[start - 1] == ':')) continue;
    while (end > start && text[end - 1] == ':') --end;
    if (word_at(text, end)) continue;
    std::string_view span = text.substr(start, end - start);
    const std::string_view addr = span.substr(0, span.find('%'));
    if (std::count(addr.begin(), addr.end(), ':') < 2) continue;
    if (addr.find("::") != std::string_view::npos) {
      bool short_parts = true;
      std::size_t p = 0;
      while (true) {
        const std::size_t q = addr.find(':', p);
        const std::size_t l = (q == std::string_view::npos ? addr.size() : q) - p;
        if (l > 2) short_parts = false;
        if (q == std::string_view::npos) break;
        p = q + 1;
      }
      if (short_parts) continue;
    }
    bool lower = false, upper = false;
    for (char ch : addr) {
      lower |= ascii_lower(ch);
      upper |= ascii_upper(ch);
    }
    if (lower && upper) continue;
    const auto a = parse_v6(addr);
    if (!a) continue;
    const auto& b = *a;
    static constexpr std::array<std::uint8_t, 16> kZero{};
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    if (b == kZero || b == one) continue;
    const bool priv = (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
    if (priv && !include_private_) continue;
    out.push_back({Source::builtin(), kinds::ip(), start, end, priority::ip});
  }
}

}  // namespace kelp_engine::detect::ip
