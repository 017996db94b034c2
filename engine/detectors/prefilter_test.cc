// The detectors try their patterns only where a cheap scan says that a match can start, anchored
// there. These tests compare them with a plain left-to-right search of the same patterns over
// random texts rich in the characters that matter: the findings must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "engine/detect.h"
#include "engine/detectors/card.h"
#include "engine/detectors/email.h"
#include "engine/detectors/iban.h"
#include "engine/detectors/ip.h"
#include "engine/detectors/natid.h"
#include "engine/detectors/phone.h"
#include "engine/detectors/scan.h"
#include "engine/detectors/secret.h"
#include "text/regex.h"
#include "text/unicode.h"

namespace kelp_engine::detect {

namespace unicode = kelp_text::unicode;
using kelp_text::Regex;
using kelp_text::RegexMatch;
using kelp_text::RegexOptions;
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// "\\b" as the detectors read it: a boundary by word_char.
Regex compile(const std::string& p, bool caseless = false) {
  RegexOptions o;
  o.caseless = caseless;
  return *Regex::compile(with_word_boundaries(p), o);
}

Spans spans(const std::vector<Candidate>& cs) {
  Spans s;
  for (const Candidate& c : cs) s.emplace_back(c.start, c.end);
  return s;
}

// Random texts from pieces that make near-misses likely.
std::vector<std::string> texts(const std::vector<std::string>& pieces, std::uint32_t seed, int count = 4000) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<std::string> kDigitPieces = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "12", "123", "1234", "0000", " ", "-", ".", "_", "A", "B", "X",
    "Z", "G", "R", "S", "M", "a", "x", "\u00e9", "\u0663", "AB", "RSSMRA", "DE", "GB", "NL", "NO", "2A", ":", "@",
    "\u8bf7", "\u30ab", "*"};

TEST(Prefilter, EmailMatchesAPlainSearch) {
  const Regex re = compile(
      R"(\b[a-z0-9._%+-]+@[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*\.[a-z]{2,24}\b)", true);
  // Beside them, characters of scripts written without spaces, a mark and emphasis.
  const auto ts = texts({"a", "b", "Z", "9", ".", "-", "_", "+", "%", "@", "@", " ", "com", "io", "x.y", "\u00e9",
                         "\u212A", "\u017F", "(", "ab.cd", "\u8bf7", "\u30fc", "\u0e01", "\u093e", "*", "\uac00"},
                        1);
  for (const std::string& t : ts) {
    Spans want;
    re.for_each(t, [&](const RegexMatch& m) {
      want.emplace_back(m.start(), m.end());
      return true;
    });
    std::vector<Candidate> got;
    email::Email().find(t, got);
    ASSERT_EQ(spans(got), want) << t;
  }
}

TEST(Prefilter, NatIdMatchesAPlainSearch) {
  struct Locale {
    const char* name;
    const char* pattern;
    bool (*valid)(std::string_view);
  };
  const Locale kLocales[] = {
      {"US", R"(\b\d{3}-\d{2}-\d{4}\b)", natid::ssn},
      {"GB", R"(\b[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?\d{2} ?\d{2} ?\d{2} ?[A-D]\b)", natid::nino},
      {"DE", R"(\b[1-9]\d(?: ?\d{3}){3}\b)", natid::steuer_id},
      {"FR", R"(\b[12] ?\d{2} ?(?:0[1-9]|1[0-2]|[2-9]\d) ?(?:\d{2}|2[AB]) ?\d{3} ?\d{3} ?\d{2}\b)", natid::nir},
      {"ES", R"(\b(?:\d{8}|[XYZ]-?\d{7})-?[A-Z]\b)", natid::dni},
      {"IT", R"(\b[A-Z]{6}\d{2}[A-EHLMPR-T]\d{2}[A-Z]\d{3}[A-Z]\b)", natid::codice_fiscale},
      {"NL", R"(\b\d{4}\.?\d{2}\.?\d{3}\b)", natid::bsn},
      {"PL", R"(\b\d{11}\b)", natid::pesel},
      {"RO", R"(\b[1-9]\d{12}\b)", natid::cnp},
  };
  // Mostly digits and separators, so that many texts hold well-formed numbers; the validators
  // then pass about one in ten of those.
  auto ts = texts(kDigitPieces, 2, 4000);
  const auto more = texts({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "1", "2", "3", "4", "5", "6", "7", "8",
                           "9", ".", "-", " ", "A", "Z", "X", "2A", "RS"},
                          6, 30000);
  ts.insert(ts.end(), more.begin(), more.end());
  // Valid eleven-digit tax numbers and National Insurance numbers, spaced in each of the ways they
  // are written, between characters that do and do not end a number.
  std::mt19937 rng(8);
  const char* const kBeside[] = {"", " ", "a", "7", "-", "\u0663", "."};
  for (int i = 0; i < 3000; ++i) {
    std::string id;
    do {
      id.clear();
      for (int k = 0; k < 11; ++k) id.push_back(static_cast<char>('0' + rng() % 10));
    } while (!natid::steuer_id(id));
    const unsigned spaces = rng() % 8;
    for (int k = 2, at = 8; k >= 0; --k, at -= 3)
      if (spaces & (1u << k)) id.insert(static_cast<std::size_t>(at), " ");
    ts.push_back(kBeside[rng() % std::size(kBeside)] + id + kBeside[rng() % std::size(kBeside)]);
    // And a National Insurance number, its pairs of digits spaced or not.
    std::string nino = i % 2 ? "AB" : "JZ";
    for (int k = 0; k < 3; ++k) nino += (rng() % 2 ? " " : "") + std::to_string(10 + rng() % 90);
    nino += (rng() % 2 ? " " : "") + std::string(1, static_cast<char>('A' + rng() % 5));
    ts.push_back(kBeside[rng() % std::size(kBeside)] + nino + kBeside[rng() % std::size(kBeside)]);
  }
  for (const Locale& l : kLocales) {
    SCOPED_TRACE(l.name);
    const Regex re = compile(l.pattern);
    const auto detector = *natid::NatId::make({l.name});
    for (const std::string& t : ts) {
      Spans want;
      re.for_each(t, [&](const RegexMatch& m) {
        const std::string_view v = std::string_view(t).substr(m.start(), m.end() - m.start());
        const auto ds = natid::digits(v);
        const bool repeated = ds.size() >= 4 && std::all_of(ds.begin(), ds.end(), [&](int x) { return x == ds[0]; });
        if (!repeated && word_bounded(t, m.start(), m.end()) && l.valid(v)) want.emplace_back(m.start(), m.end());
        return true;
      });
      std::vector<Candidate> got;
      detector.find(t, got);
      ASSERT_EQ(spans(got), want) << t;
    }
  }
}

TEST(Prefilter, IbanMatchesAPlainSearch) {
  const Regex re = compile(R"(\b[A-Z]{2}[0-9]{2}(?: ?[A-Z0-9]){10,32})");
  const auto ts = texts({"DE", "89", "3704", "0044", "0532", "0130", "00", " ", "NO", "93", "8601", "1117", "947", "X",
                         "a", "GB", "29", "NWBK", "6016", "1331", "9268", "19", "  "},
                        3, 6000);
  for (const std::string& t : ts) {
    Spans want;
    re.for_each(t, [&](const RegexMatch& m) {
      const std::string_view v = std::string_view(t).substr(m.start(), m.end() - m.start());
      const int len = iban::country_length(v.substr(0, 2));
      std::string chars;
      std::size_t end = m.start();
      for (std::size_t at = m.start(); at < m.end() && static_cast<int>(chars.size()) < len; ++at) {
        if (t[at] == ' ') continue;
        chars.push_back(t[at]);
        end = at + 1;
      }
      const bool alnum_after = end < t.size() && unicode::is_alphanumeric(unicode::decode_at(t, end));
      if (len > 0 && static_cast<int>(chars.size()) == len && !alnum_after && iban::checksum_ok(chars)) {
        want.emplace_back(m.start(), end);
      }
      return true;
    });
    std::vector<Candidate> got;
    iban::Iban().find(t, got);
    ASSERT_EQ(spans(got), want) << t;
  }
}

TEST(Prefilter, Ipv4MatchesAPlainSearch) {
  const Regex re = compile(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  const auto ts = texts({"1", "25", "255", "256", "8", "0", "01", "127", ".", ".", ".", " ", "a", "\u0663", "-", "_"}, 4,
                        6000);
  for (const std::string& t : ts) {
    Spans want;
    re.for_each(t, [&](const RegexMatch& m) {
      const std::size_t s = m.start(), e = m.end();
      if (s > 0 && t[s - 1] == '.') return true;
      if (e + 1 < t.size() && t[e] == '.' && t[e + 1] >= '0' && t[e + 1] <= '9') return true;
      const auto a = ip::parse_v4(std::string_view(t).substr(s, e - s));
      if (!a || (*a)[0] == 127 || (*a == std::array<std::uint8_t, 4>{})) return true;
      want.emplace_back(s, e);
      return true;
    });
    std::vector<Candidate> got;
    ip::Ip(true).find(t, got);
    ASSERT_EQ(spans(got), want) << t;
  }
}

// Chains of digit runs one separator apart, long and short, with digits of other scripts and
// card numbers whole, cut and run together.
const std::vector<std::string> kChainPieces = {
    "4", "1", "5", "3", "0", "9", "12", "123", "1234", "41111111", "11111111", " ", " ", "-", "-", "--", "  ", ".",
    "a", "_", "\u0663", "\uff11", "4111 1111 1111 1111", "4111-1111-1111-1111", "378282246310005", "4012888888881881",
    "5555555555554444 ", "6011000990139424", "4111111111111111111", "4111 1111 1111 1111 123",
    "\u00a0", "\u202f", "6011\u00a01111\u00a01111\u00a01117"};

TEST(Prefilter, CardMatchesAPlainSearch) {
  // The greedy chain the pattern matches, taken whole where it is a card, or else cut back to the
  // longest card that ends at a separator, the search going on after the cut.
  const Regex re = compile(R"(\d(?:[ \x{a0}\x{202f}\-]?\d){12,18})");
  auto valid = [](std::string_view span) {
    std::string ascii;
    for (char c : span) {
      if (c >= '0' && c <= '9') ascii.push_back(c);
    }
    return card::luhn(ascii) && card::known_issuer(ascii);
  };
  const auto ts = texts(kChainPieces, 7, 8000);
  for (const std::string& t : ts) {
    Spans want;
    RegexMatch m;
    for (std::size_t at = 0; at <= t.size() && re.find(t, at, m) == Regex::Find::match;) {
      const std::size_t s = m.start(), e = m.end();
      at = e;
      if (word_before(t, s)) continue;
      const std::string_view span = std::string_view(t).substr(s, e - s);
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
    std::vector<Candidate> got;
    card::Card().find(t, got);
    ASSERT_EQ(spans(got), want) << t;
  }
}

TEST(Prefilter, PhoneMatchesAPlainSearch) {
  const Regex re = compile(R"([+(]?\d[\d .()/\-\x{a0}\x{202f}]{5,22}\d)");
  const auto phone = *phone::Phone::make({"US", "GB"});
  auto pieces = kChainPieces;
  for (const char* p : {"+", "+44 ", "(", ")", "(415) ", "555", "2671", "020 7946 0", "/", "2024-01-02", "1.5", "00"}) {
    pieces.push_back(p);
  }
  const auto ts = texts(pieces, 8, 4000);
  for (const std::string& t : ts) {
    Spans want;
    re.for_each(t, [&](const RegexMatch& m) {
      std::size_t s = m.start();
      const std::size_t e = m.end();
      if (t[s] == '(' && std::string_view(t).substr(s, e - s).find(')') == std::string_view::npos) ++s;
      if (s > 0 && (word_before(t, s) || std::string_view("+-./").find(t[s - 1]) != std::string_view::npos)) return true;
      if (word_at(t, e) || (e + 1 < t.size() && t[e] == '.' && t[e + 1] >= '0' && t[e + 1] <= '9')) return true;
      if (phone->check(std::string_view(t).substr(s, e - s))) want.emplace_back(s, e);
      return true;
    });
    std::vector<Candidate> got;
    phone->find(t, got);
    ASSERT_EQ(spans(got), want) << t;
  }
}

TEST(Prefilter, SecretShapesMatchAPlainSearch) {
  const char* const kShapes[] = {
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
  };
  std::vector<Regex> res;
  for (const char* p : kShapes) res.push_back(compile(p));
  // No ":" or "=", so that no assignment is proposed, except in the webhook address.
  const auto ts = texts({"sk-", "ant-", "proj-", "ghp_", "gho_", "github_pat_", "glpat-", "AKIA", "ASIA", "xoxb-",
                         "AIza", "sk_live_", "rk_test_", "npm_", "eyJ", ".", "-", "_", " ", "\n", "x", "ABCDEFGH",
                         "abcdefgh", "01234567", "-----BEGIN ", "RSA ", "PRIVATE KEY-----", "-----END ",
                         "https://hooks.slack.com/services/", "/", "\u00e9"},
                        5, 6000);
  for (const std::string& t : ts) {
    Spans want;
    for (const Regex& re : res) {
      re.for_each(t, [&](const RegexMatch& m) {
        want.emplace_back(m.start(), m.end());
        return true;
      });
    }
    std::vector<Candidate> got;
    secret::Secret().find(t, got);
    ASSERT_EQ(spans(got), want) << t;
  }
}

TEST(Prefilter, SecretAssignmentsMatchAPlainSearch) {
  // Keywords in any case, run together, after "_" and after letters, with letters that fold to
  // keyword letters ("\u017F" to "s", "\u212A" to "k"), quotes and white space around the separator.
  const Regex re = compile(
      R"((?:\b|_)(?:api[_-]?key|secret(?:[_-]?key)?|access[_-]?key|client[_-]?secret|auth[_-]?token|token|passw(?:or)?d|pwd)['"]?\s*[:=]\s*['"]?([A-Za-z0-9_\-+/=.!@#$%^&*]{12,}))",
      true);
  const auto ts = texts({"api_key", "API-KEY", "apikey", "secret", "Secret_Key", "access-key", "client_secret",
                         "auth_token", "token", "TOKEN", "password", "passwd", "pwd", "my", "_", "-", "q", "=", ":",
                         " ", "  ", "\"", "'", "\n", "a1B2c3D4e5F6g7", "Zq9.Wm3", "\u017f", "\u212a", "\u00e9", "\u3000",
                         "to", "ken", "se", "cret"},
                        9, 6000);
  for (const std::string& t : ts) {
    Spans want;
    re.for_each(t, [&](const RegexMatch& m) {
      std::size_t vs = m.start(1), ve = m.end(1);
      while (ve > vs && t[ve - 1] == '.') --ve;
      const std::string_view v = std::string_view(t).substr(vs, ve - vs);
      const bool shouting = std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
      if (v.size() >= 12 && secret::entropy(v) >= 3.0 && !shouting) want.emplace_back(vs, ve);
      return true;
    });
    std::vector<Candidate> got;
    secret::Secret().find(t, got);
    ASSERT_EQ(spans(got), want) << t;
  }
}

}  // namespace
}  // namespace kelp_engine::detect
