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
#include "engine/detectors/plain_search.h"
#include "engine/detectors/scan.h"
#include "engine/detectors/secret.h"
#include "text/regex.h"
#include "text/unicode.h"

namespace kelp_engine::detect {

namespace {

using plain::Spans;
using plain::spans;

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
  // Beside them, characters of scripts written without spaces, a mark and emphasis.
  const auto ts = texts({"a", "b", "Z", "9", ".", "-", "_", "+", "%", "@", "@", " ", "com", "io", "x.y", "\u00e9",
                         "\u212A", "\u017F", "(", "ab.cd", "\u8bf7", "\u30fc", "\u0e01", "\u093e", "*", "\uac00"},
                        1);
  for (const std::string& t : ts) {
    std::vector<Candidate> got;
    email::Email().find(t, got);
    ASSERT_EQ(spans(got), plain::email(t)) << t;
  }
}

TEST(Prefilter, NatIdMatchesAPlainSearch) {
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
  for (std::size_t which = 0; which < plain::locales().size(); ++which) {
    SCOPED_TRACE(plain::locales()[which].name);
    const auto detector = *natid::NatId::make({plain::locales()[which].name});
    for (const std::string& t : ts) {
      std::vector<Candidate> got;
      detector.find(t, got);
      ASSERT_EQ(spans(got), plain::natid(which, t)) << t;
    }
  }
}

TEST(Prefilter, IbanMatchesAPlainSearch) {
  const auto ts = texts({"DE", "89", "3704", "0044", "0532", "0130", "00", " ", "NO", "93", "8601", "1117", "947", "X",
                         "a", "GB", "29", "NWBK", "6016", "1331", "9268", "19", "  "},
                        3, 6000);
  // And beside letters and digits of other scripts, which leave the boundary before a match to
  // the pattern, and spaces that end one.
  const auto beside = texts({"DE89370400440532013000", "DE89 3704 0044 0532 0130 00", "NO9386011117947",
                             "GB29 NWBK 6016 1331 9268 19", "0", " ", "  ", "\u00e9", "\u0663", "\u4e2d", "_", "a", "Z"},
                            13, 6000);
  for (const auto* set : {&ts, &beside}) {
    for (const std::string& t : *set) {
      std::vector<Candidate> got;
      iban::Iban().find(t, got);
      ASSERT_EQ(spans(got), plain::iban(t)) << t;
    }
  }
}

TEST(Prefilter, Ipv4MatchesAPlainSearch) {
  const auto ts = texts({"1", "25", "255", "256", "8", "0", "01", "127", ".", ".", ".", " ", "a", "\u0663", "-", "_"}, 4,
                        6000);
  for (const std::string& t : ts) {
    std::vector<Candidate> got;
    ip::Ip(true).find(t, got);
    ASSERT_EQ(spans(got), plain::ipv4(t)) << t;
  }
}

TEST(Prefilter, Ipv6ShapeMatchesItsPatternAtEveryStart) {
  // Parts too long and just long enough, colons single, double and in rows, zones with letters
  // that fold to ASCII ones, and text that is no address.
  const auto ts = texts({"2a02", "db8", "fe80", "abcde", "ABCD", "aBc", "0", "1", "12345", ":", ":", "::", ":::", "%",
                         "%eth0", "%\u212a", "%\u017f", "%\u00e9", "g", "x", " ", ".", "\u0663", "12:34:56"},
                        10, 4000);
  for (const std::string& t : ts) {
    for (std::size_t at = 0; at < t.size(); ++at) {
      if ((static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) continue;
      ASSERT_EQ(ip::v6_shape_end(t, at), plain::ipv6_shape_end(t, at)) << t << " at " << at;
    }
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
  const auto ts = texts(kChainPieces, 7, 8000);
  for (const std::string& t : ts) {
    std::vector<Candidate> got;
    card::Card().find(t, got);
    ASSERT_EQ(spans(got), plain::card(t)) << t;
  }
}

TEST(Prefilter, PhoneMatchesAPlainSearch) {
  const auto phone = *phone::Phone::make({"US", "GB"});
  auto pieces = kChainPieces;
  for (const char* p : {"+", "+44 ", "(", ")", "(415) ", "555", "2671", "020 7946 0", "/", "2024-01-02", "1.5", "00"}) {
    pieces.push_back(p);
  }
  const auto ts = texts(pieces, 8, 4000);
  for (const std::string& t : ts) {
    std::vector<Candidate> got;
    phone->find(t, got);
    ASSERT_EQ(spans(got), plain::phone(*phone, t)) << t;
  }
}

TEST(Prefilter, SecretShapesMatchAPlainSearch) {
  // No ":" or "=", so that no assignment is proposed, except in the webhook address.
  const auto ts = texts({"sk-", "ant-", "proj-", "ghp_", "gho_", "github_pat_", "glpat-", "AKIA", "ASIA", "xoxb-",
                         "AIza", "sk_live_", "rk_test_", "npm_", "eyJ", ".", "-", "_", " ", "\n", "x", "ABCDEFGH",
                         "abcdefgh", "01234567", "-----BEGIN ", "RSA ", "PRIVATE KEY-----", "-----END ",
                         "https://hooks.slack.com/services/", "/", "\u00e9"},
                        5, 6000);
  for (const std::string& t : ts) {
    std::vector<Candidate> got;
    secret::Secret().find(t, got);
    ASSERT_EQ(spans(got), plain::secret_shapes(t)) << t;
  }
}

TEST(Prefilter, SecretAssignmentsMatchAPlainSearch) {
  // Keywords in any case, run together, after "_" and after letters, with letters that fold to
  // keyword letters ("\u017F" to "s", "\u212A" to "k"), quotes and white space around the separator.
  const auto ts = texts({"api_key", "API-KEY", "apikey", "secret", "Secret_Key", "access-key", "client_secret",
                         "auth_token", "token", "TOKEN", "password", "passwd", "pwd", "my", "_", "-", "q", "=", ":",
                         " ", "  ", "\"", "'", "\n", "a1B2c3D4e5F6g7", "Zq9.Wm3", "\u017f", "\u212a", "\u00e9", "\u3000",
                         "to", "ken", "se", "cret"},
                        9, 6000);
  for (const std::string& t : ts) {
    std::vector<Candidate> got;
    secret::Secret().find(t, got);
    ASSERT_EQ(spans(got), plain::secret_assignments(t)) << t;
  }
}

}  // namespace
}  // namespace kelp_engine::detect
