#pragma once
// What each built-in detector finds, by a plain left-to-right search of its whole pattern and the
// detector's own checks on every match: the reference that the detectors, which try their
// patterns only where a cheap scan allows, must agree with. Slow; for tests and fuzz targets.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/detect.h"
#include "engine/detectors/card.h"
#include "engine/detectors/iban.h"
#include "engine/detectors/ip.h"
#include "engine/detectors/natid.h"
#include "engine/detectors/phone.h"
#include "engine/detectors/scan.h"
#include "engine/detectors/secret.h"
#include "text/regex.h"
#include "text/unicode.h"

namespace kelp_engine::detect::plain {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

inline Spans spans(const std::vector<Candidate>& cs) {
  Spans s;
  for (const Candidate& c : cs) s.emplace_back(c.start, c.end);
  return s;
}

// "\\b" as the detectors read it: a boundary by word_char.
inline kelp_text::Regex compile(const std::string& p, bool caseless = false) {
  kelp_text::RegexOptions o;
  o.caseless = caseless;
  return *kelp_text::Regex::compile(with_word_boundaries(p), o);
}

// Every match of `re` in `t`, left to right, given to `keep`.
template <class Keep>
Spans each(const kelp_text::Regex& re, std::string_view t, Keep&& keep) {
  Spans out;
  re.for_each(t, [&](const kelp_text::RegexMatch& m) {
    keep(m, out);
    return true;
  });
  return out;
}

inline Spans email(std::string_view t) {
  static const auto re = compile(
      R"(\b[a-z0-9._%+-]+(?:@|%40)[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*\.[a-z]{2,24}\b)", true);
  return each(re, t, [](const kelp_text::RegexMatch& m, Spans& out) { out.emplace_back(m.start(), m.end()); });
}

struct Locale {
  const char* name;
  const char* pattern;
  bool (*valid)(std::string_view);
};

inline const std::array<Locale, 9>& locales() {
  static const std::array<Locale, 9> all = {{
      {"US", R"(\b\d{3}-\d{2}-\d{4}\b)", natid::ssn},
      {"GB", R"(\b[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?\d{2} ?\d{2} ?\d{2} ?[A-D]\b)", natid::nino},
      {"DE", R"(\b[1-9]\d(?: ?\d{3}){3}\b)", natid::steuer_id},
      {"FR", R"(\b[12] ?\d{2} ?(?:0[1-9]|1[0-2]|[2-9]\d) ?(?:\d{2}|2[AB]) ?\d{3} ?\d{3} ?\d{2}\b)", natid::nir},
      {"ES", R"(\b(?:\d{8}|[XYZ]-?\d{7})-?[A-Z]\b)", natid::dni},
      {"IT", R"(\b[A-Z]{6}\d{2}[A-EHLMPR-T]\d{2}[A-Z]\d{3}[A-Z]\b)", natid::codice_fiscale},
      {"NL", R"(\b\d{4}\.?\d{2}\.?\d{3}\b)", natid::bsn},
      {"PL", R"(\b\d{11}\b)", natid::pesel},
      {"RO", R"(\b[1-9]\d{12}\b)", natid::cnp},
  }};
  return all;
}

// The national numbers of locales()[which].
inline Spans natid(std::size_t which, std::string_view t) {
  static const auto res = [] {
    std::vector<kelp_text::Regex> v;
    for (const Locale& l : locales()) v.push_back(compile(l.pattern));
    return v;
  }();
  const Locale& l = locales()[which];
  return each(res[which], t, [&](const kelp_text::RegexMatch& m, Spans& out) {
    const std::string_view v = t.substr(m.start(), m.end() - m.start());
    const auto ds = natid::digits(v);
    const bool repeated = ds.size() >= 4 && std::all_of(ds.begin(), ds.end(), [&](int x) { return x == ds[0]; });
    if (!repeated && word_bounded(t, m.start(), m.end()) && l.valid(v)) out.emplace_back(m.start(), m.end());
  });
}

inline Spans iban(std::string_view t) {
  static const auto re = compile(R"(\b[A-Z]{2}[0-9]{2}(?: ?[A-Z0-9]){10,32})");
  return each(re, t, [&](const kelp_text::RegexMatch& m, Spans& out) {
    const std::string_view v = t.substr(m.start(), m.end() - m.start());
    const int len = iban::country_length(v.substr(0, 2));
    std::string chars;
    std::size_t end = m.start();
    for (std::size_t at = m.start(); at < m.end() && static_cast<int>(chars.size()) < len; ++at) {
      if (t[at] == ' ') continue;
      chars.push_back(t[at]);
      end = at + 1;
    }
    // A word character may not follow, "_" aside (an account number may run into it); characters
    // of the scripts written without spaces are no word characters.
    const bool word_after = word_at(t, end) && t[end] != '_';
    if (len > 0 && static_cast<int>(chars.size()) == len && !word_after && iban::checksum_ok(chars)) {
      out.emplace_back(m.start(), end);
    }
  });
}

// IPv4 addresses, private ones included.
inline Spans ipv4(std::string_view t) {
  static const auto re = compile(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  return each(re, t, [&](const kelp_text::RegexMatch& m, Spans& out) {
    const std::size_t s = m.start(), e = m.end();
    if (s > 0 && t[s - 1] == '.') return;
    if (e + 1 < t.size() && t[e] == '.' && t[e + 1] >= '0' && t[e + 1] <= '9') return;
    const auto a = ip::parse_v4(t.substr(s, e - s));
    if (!a || (*a)[0] == 127 || (*a == std::array<std::uint8_t, 4>{})) return;
    out.emplace_back(s, e);
  });
}

// The end of the match of the IPv6 shape's pattern anchored at `at`, or npos.
inline std::size_t ipv6_shape_end(std::string_view t, std::size_t at) {
  static const auto re =
      compile(R"(\G(?:[0-9a-f]{1,4}:|::)(?:[0-9a-f]{0,4}:){1,7}[0-9a-f]{0,4}(?:%[0-9a-z]+)?)", true);
  kelp_text::RegexMatch m;
  return re.find(t, at, m) == kelp_text::Regex::Find::match ? m.end() : std::string_view::npos;
}

// The greedy chain the pattern matches, taken whole where it is a card, or else cut back to the
// longest card that ends at a separator, the search going on after the cut.
inline Spans card(std::string_view t) {
  static const auto re = compile(R"(\d(?:[ \x{a0}\x{202f}\-]?\d){12,18})");
  auto valid = [](std::string_view span) {
    std::string ascii;
    for (char c : span) {
      if (c >= '0' && c <= '9') ascii.push_back(c);
    }
    return card::luhn(ascii) && card::known_issuer(ascii);
  };
  Spans want;
  kelp_text::RegexMatch m;
  for (std::size_t at = 0; at <= t.size() && re.find(t, at, m) == kelp_text::Regex::Find::match;) {
    const std::size_t s = m.start(), e = m.end();
    at = e;
    if (word_before(t, s)) continue;
    const std::string_view span = t.substr(s, e - s);
    if (!word_at(t, e) && valid(span)) {
      want.emplace_back(s, e);
      continue;
    }
    for (std::size_t cut = span.size(); cut-- > 1;) {
      const bool separator = span[cut] == ' ' || span[cut] == '-' || no_break_space_at(span, cut) != 0;
      if (separator && digit_before(t, s + cut) && valid(span.substr(0, cut))) {
        std::size_t digits = 0;
        for (std::size_t i = 0; i < cut;) {
          std::size_t len = 1;
          if (digit_at(span, i, &len)) ++digits;
          i += len;
        }
        if (digits < 13) break;
        want.emplace_back(s, s + cut);
        at = s + cut;
        break;
      }
    }
  }
  return want;
}

// Telephone numbers, each judged by `phone`'s uncached check.
inline Spans phone(const phone::Phone& phone, std::string_view t) {
  static const auto re = compile(R"([+(]?\d[\d .()/\-\x{a0}\x{202f}]{5,22}\d)");
  return each(re, t, [&](const kelp_text::RegexMatch& m, Spans& out) {
    std::size_t s = m.start();
    const std::size_t e = m.end();
    if (t[s] == '(' && t.substr(s, e - s).find(')') == std::string_view::npos) ++s;
    if (s > 0 && (word_before(t, s) || std::string_view("+-./").find(t[s - 1]) != std::string_view::npos)) return;
    if (word_at(t, e) || (e + 1 < t.size() && t[e] == '.' && t[e + 1] >= '0' && t[e + 1] <= '9')) return;
    if (phone.check(t.substr(s, e - s))) out.emplace_back(s, e);
  });
}

// The token shapes, shape by shape in the detector's order.
inline Spans secret_shapes(std::string_view t) {
  static const auto res = [] {
    std::vector<kelp_text::Regex> v;
    for (const char* p : {
             R"(sk-ant-[A-Za-z0-9_-]{20,})",
             R"(\bsk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,})",
             R"(\bgh[pousr]_[A-Za-z0-9]{36,})",
             R"(\bgithub_pat_[A-Za-z0-9_]{40,})",
             R"(\bglpat-[A-Za-z0-9_-]{20,})",
             R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)",
             R"(\bxox[baprse]-[A-Za-z0-9-]{10,})",
             R"(\bAIza[A-Za-z0-9_-]{35})",
             R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{16,})",
             R"(\bnpm_[A-Za-z0-9]{36}\b)",
             R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})",
             R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----[\s\S]*?-----END (?:[A-Z]+ )*PRIVATE KEY-----)",
             R"(https://hooks\.slack\.com/services/[A-Za-z0-9/]+)",
         }) {
      v.push_back(compile(p));
    }
    return v;
  }();
  Spans out;
  for (const kelp_text::Regex& re : res) {
    const Spans one = each(re, t, [](const kelp_text::RegexMatch& m, Spans& o) { o.emplace_back(m.start(), m.end()); });
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// The values assigned to a credential's name, without those the detector drops as plain words:
// too short, too even, all capitals, or holding a stop word.
inline Spans secret_assignments(std::string_view t) {
  static constexpr std::string_view kStopWords[] = {"your", "example", "changeme", "placeholder", "xxxx", "redacted"};
  static const auto re = compile(
      R"((?:\b|_)(?:api[_-]?key|secret(?:[_-]?key)?|access[_-]?key|client[_-]?secret|auth[_-]?token|token|passw(?:or)?d|pwd)['"]?\s*[:=]\s*['"]?([A-Za-z0-9_\-+/=.!@#$%^&*]{12,}))",
      true);
  return each(re, t, [&](const kelp_text::RegexMatch& m, Spans& out) {
    std::size_t vs = m.start(1), ve = m.end(1);
    while (ve > vs && t[ve - 1] == '.') --ve;
    const std::string_view v = t.substr(vs, ve - vs);
    const bool shouting = std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
    const std::string lower = kelp_text::unicode::to_lower(v);
    const bool stop = std::any_of(std::begin(kStopWords), std::end(kStopWords),
                                  [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    if (v.size() >= 12 && secret::entropy(v) >= 3.0 && !shouting && !stop) out.emplace_back(vs, ve);
  });
}

// What a ScanText lists of a text's runs of digits, each read from its description run by run:
// digit_runs(), free_runs(), number_groups(), large_runs(), large_groups() and capital_runs().
struct RunLists {
  std::vector<DigitRun> runs, free;
  std::vector<NumberGroup> groups;
  std::vector<DigitRun> large_runs;
  std::vector<NumberGroup> large;
  std::vector<DigitRun> capital;
  friend bool operator==(const RunLists&, const RunLists&) = default;
};

inline RunLists run_lists(std::string_view t) {
  const std::vector<DigitRun> runs = digit_runs(t);
  auto word = [&](std::size_t at) { return ascii_alnum(t[at]) || t[at] == '_'; };
  // The separators after `at`, as characters, and the offset after them.
  auto separators = [&](std::size_t at, std::size_t* count) {
    *count = 0;
    while (std::size_t n = number_separator_at(t, at)) {
      at += n;
      ++*count;
    }
    return at;
  };
  RunLists l;
  l.runs = runs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const DigitRun& r = runs[i];
    const std::size_t s = r.start;
    if (s >= 2 && (ascii_upper(t[s - 1]) || (t[s - 1] == ' ' && ascii_upper(t[s - 2])))) l.capital.push_back(r);
    const bool held = r.digits < 13 && s > 0 && word(s - 1) && r.end < t.size() && word(r.end);
    if (!held) l.free.push_back(r);
  }
  for (std::size_t i = 0; i < l.free.size(); ++i) {
    std::size_t count = 0;
    separators(l.free[i].end, &count);
    const bool joins = i > 0 && [&] {
      std::size_t before = 0;
      const std::size_t at = separators(l.free[i - 1].end, &before);
      return before > 0 && at == l.free[i].start;
    }();
    if (!joins) l.groups.push_back(NumberGroup{i, i, 0, 0});
    NumberGroup& g = l.groups.back();
    g.last = i;
    g.digits += l.free[i].digits;
    g.chars += l.free[i].digits + count;
  }
  for (const NumberGroup& g : l.groups) {
    if (g.digits < 6 && g.runs() < 4) continue;
    const std::size_t first = l.large_runs.size();
    l.large_runs.insert(l.large_runs.end(), l.free.begin() + static_cast<std::ptrdiff_t>(g.first),
                        l.free.begin() + static_cast<std::ptrdiff_t>(g.last) + 1);
    l.large.push_back(NumberGroup{first, l.large_runs.size() - 1, g.digits, g.chars});
  }
  return l;
}

// The same lists as a ScanText gives them: those the detectors ask for first, as they do.
inline RunLists listed(const ScanText& scan) {
  RunLists l;
  l.large_runs = scan.large_runs();
  l.large = scan.large_groups();
  l.capital = scan.capital_runs();
  l.runs = scan.digit_runs();
  l.free = scan.free_runs();
  l.groups = scan.number_groups();
  return l;
}

}  // namespace kelp_engine::detect::plain
