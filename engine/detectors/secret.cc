#include "engine/detectors/secret.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/detectors/scan.h"
#include "text/unicode.h"

namespace kelp_engine::detect::secret {

namespace unicode = kelp_text::unicode;
using kelp_text::Regex;
using kelp_text::RegexMatch;

namespace {

constexpr int kShapes = 13;
constexpr int kPem = 11;  // index of the private-key block
constexpr int kWebhook = 12;  // and of the one shape found from a ":"

// One token shape: its pattern (anchored where it is tried), the length of its literal prefix,
// the characters of its body, whether it needs a word boundary before it, and for a pattern that
// is its prefix and then at least `least` body characters, as many as there are, that number (0
// for the others). The prefix of such a pattern is found whole before it is tried, and where it
// allows a choice of words, as OpenAI's does, their characters are body characters.
struct Shape {
  const char* pattern;
  std::size_t prefix;
  bool (*body)(char);
  bool boundary;
  std::size_t least;
};

bool token_char(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }
bool alnum_char(char c) { return ascii_alnum(c); }
bool word_char(char c) { return ascii_alnum(c) || c == '_'; }
bool upper_digit(char c) { return ascii_upper(c) || ascii_digit(c); }
bool slack_char(char c) { return ascii_alnum(c) || c == '-'; }
bool path_char(char c) { return ascii_alnum(c) || c == '/'; }
bool nothing(char) { return false; }

// In set order. The vendors' prefixes follow their published token formats.
constexpr Shape kShape[kShapes] = {
    {R"(\Gsk-ant-[A-Za-z0-9_-]{20,})", 7, token_char, false, 20},  // Anthropic
    {R"(\G\bsk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,})", 3, token_char, true, 20},  // OpenAI
    {R"(\G\bgh[pousr]_[A-Za-z0-9]{36,})", 4, alnum_char, true, 36},  // GitHub
    {R"(\G\bgithub_pat_[A-Za-z0-9_]{40,})", 11, word_char, true, 40},  // GitHub fine-grained
    {R"(\G\bglpat-[A-Za-z0-9_-]{20,})", 6, token_char, true, 20},  // GitLab
    {R"(\G\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", 4, upper_digit, true, 0},  // AWS key ID
    {R"(\G\bxox[baprse]-[A-Za-z0-9-]{10,})", 5, slack_char, true, 10},  // Slack
    {R"(\G\bAIza[A-Za-z0-9_-]{35})", 4, token_char, true, 0},  // Google
    {R"(\G\b[sr]k_(?:live|test)_[A-Za-z0-9]{16,})", 8, alnum_char, true, 16},  // Stripe
    {R"(\G\bnpm_[A-Za-z0-9]{36}\b)", 4, alnum_char, true, 0},  // npm
    {R"(\G\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", 3, token_char, true, 0},  // JWT
    {R"(\G-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----)", 0, nothing, false, 0},  // PEM begin marker
    {R"(\Ghttps://hooks\.slack\.com/services/[A-Za-z0-9/]+)", 33, path_char, false, 1},  // Slack webhook
};

const std::vector<Regex>& shapes() {
  static const std::vector<Regex> all = [] {
    std::vector<Regex> v;
    for (const Shape& shape : kShape) v.push_back(builtin_pattern(shape.pattern));
    return v;
  }();
  return all;
}

const Regex& pem_end() {
  static const Regex re = builtin_pattern(R"(\G-----END (?:[A-Z]+ )*PRIVATE KEY-----)");
  return re;
}

// The names an assignment gives a credential.
constexpr std::string_view kKeyword =
    R"((?:\b|_)(?:api[_-]?key|secret(?:[_-]?key)?|access[_-]?key|client[_-]?secret|auth[_-]?token|token|passw(?:or)?d|pwd))";

const Regex& assignment() {
  static const Regex re = builtin_pattern(
      std::string(R"(\G)").append(kKeyword).append(R"(['"]?\s*[:=]\s*['"]?([A-Za-z0-9_\-+/=.!@#$%^&*]{12,}))"),
      /*caseless=*/true);
  return re;
}

// The keyword at the end of a name, as the assignment shape would find it before its separator.
const Regex& keyword_at_end() {
  static const Regex re = builtin_pattern(std::string(kKeyword).append(R"(['"]?\s*\z)"), /*caseless=*/true);
  return re;
}

// Whether `lit` (not empty) stands at `at`. Most places tried differ in their first byte, which is
// compared before the call to compare the rest.
bool has(std::string_view text, std::size_t at, std::string_view lit) {
  if (at > text.size() || text.size() - at < lit.size()) return false;
  // Byte by byte: the second byte mostly differs already, and a call to compare costs more.
  for (std::size_t i = 0; i < lit.size(); ++i) {
    if (text[at + i] != lit[i]) return false;
  }
  return true;
}

// Whether `c` is one of the bytes of `set`, the terminating NUL not among them.
bool one_of(char c, std::string_view set) {
  for (const char x : set) {
    if (c == x) return true;
  }
  return false;
}

// Whether `c` may end a keyword: every one ends in "y", "t", "n" or "d", in either case. Asked at
// every ":" and "=" of a text.
bool keyword_last(char c) {
  switch (c) {
    case 'y': case 'Y': case 't': case 'T': case 'n': case 'N': case 'd': case 'D':
      return true;
    default:
      return false;
  }
}

// Stage one: where each shape's literal prefix occurs. Every prefix but the webhook's holds one of
// "-", "_", "A" or "J" at a fixed place; the text's marks (Marks) list those that the bytes beside
// them allow.
void prefixes(std::string_view text, const Marks& marks, std::array<std::vector<std::size_t>, kShapes>& at) {
  for (const std::size_t i : marks.token_marks) {
    switch (text[i]) {
      case '-':
        if (i >= 2 && has(text, i - 2, "sk-")) {
          if (has(text, i - 2, "sk-ant-")) at[0].push_back(i - 2);
          at[1].push_back(i - 2);
        }
        if (i >= 5 && has(text, i - 5, "glpat-")) at[4].push_back(i - 5);
        if (i >= 4 && has(text, i - 4, "xox") && one_of(text[i - 1], "baprse")) at[6].push_back(i - 4);
        if (has(text, i, "-----BEGIN ")) at[kPem].push_back(i);
        break;
      case '_':
        if (i >= 3 && has(text, i - 3, "gh") && one_of(text[i - 1], "pousr")) at[2].push_back(i - 3);
        if (i >= 6 && has(text, i - 6, "github_pat_")) at[3].push_back(i - 6);
        if (i >= 2 && (text[i - 2] == 's' || text[i - 2] == 'r') && text[i - 1] == 'k' &&
            (has(text, i + 1, "live_") || has(text, i + 1, "test_"))) {
          at[8].push_back(i - 2);
        }
        if (i >= 3 && has(text, i - 3, "npm_")) at[9].push_back(i - 3);
        break;
      case 'A':
        if (has(text, i, "AKIA") || has(text, i, "ASIA")) at[5].push_back(i);
        if (has(text, i, "AIza")) at[7].push_back(i);
        break;
      case 'J':
        if (i >= 2 && has(text, i - 2, "eyJ")) at[10].push_back(i - 2);
        break;
    }
  }
}

// The webhook's prefix holds a ":", one of the marks' separators.
void webhook_prefixes(std::string_view text, const Marks& marks, std::vector<std::size_t>& at) {
  for (const std::size_t i : marks.separators) {
    if (i >= 5 && text[i - 5] == 'h' && has(text, i - 5, "https://hooks.slack.com/services/")) at.push_back(i - 5);
  }
}

void add(std::vector<Candidate>& out, std::size_t s, std::size_t e) {
  out.push_back({Source::builtin(), kinds::secret(), s, e, priority::secret});
}

// Stage two for one shape. A try that fails where the shape's boundary holds fails for a lack of
// body characters (or of what must follow them), and so does every later start inside the same
// run of body characters: those are passed over.
void find_shape(int k, std::string_view text, const std::vector<std::size_t>& starts, std::vector<Candidate>& out) {
  const Regex& re = shapes()[k];
  const Shape& shape = kShape[k];
  RegexMatch m;
  std::size_t resume = 0;
  for (const std::size_t s : starts) {
    if (s < resume) continue;
    if (shape.boundary && word_before(text, s)) continue;
    if (shape.least > 0) {
      // Read by hand: the body characters after the prefix, as many as there are.
      std::size_t r = s + shape.prefix;
      while (r < text.size() && shape.body(text[r])) ++r;
      if (r - (s + shape.prefix) >= shape.least) add(out, s, r);
      resume = r;
      continue;
    }
    if (match_at(re, text, s, m)) {
      add(out, s, m.end());
      resume = m.end();
      continue;
    }
    std::size_t r = s + shape.prefix;
    while (r < text.size() && shape.body(text[r])) ++r;
    resume = r;
  }
}

// Stage two for private-key blocks: from a begin marker to the nearest end marker after it. When
// a begin marker finds no end marker, no later one will.
void find_pem(std::string_view text, const std::vector<std::size_t>& starts, std::vector<Candidate>& out) {
  const Regex& begin = shapes()[kPem];
  const Regex& end = pem_end();
  RegexMatch m;
  std::size_t resume = 0;
  for (const std::size_t s : starts) {
    if (s < resume || !match_at(begin, text, s, m)) continue;
    std::size_t e = npos;
    for (std::size_t at = text.find("-----END ", m.end()); at != npos; at = text.find("-----END ", at + 1)) {
      if (match_at(end, text, at, m)) {
        e = m.end();
        break;
      }
    }
    if (e == npos) return;
    add(out, s, e);
    resume = e;
  }
}

bool quote(char c) { return c == '\'' || c == '"'; }

bool keyword_first(std::string_view text, std::size_t at) {
  switch (text[at]) {
    case 'a': case 'A': case 's': case 'S': case 'c': case 'C': case 't': case 'T': case 'p': case 'P': case '_':
      return true;
    case '\xC5':
      return at + 1 < text.size() && text[at + 1] == '\xBF';  // LATIN SMALL LETTER LONG S folds to "s"
    default:
      return false;
  }
}

// Whether the three bytes before `k` are ASCII and end no keyword: every keyword ends in one of
// the tails below, and an ASCII character folds only to ASCII.
bool ends_no_keyword(std::string_view text, std::size_t k) {
  if (k < 3) return false;
  const auto b0 = static_cast<unsigned char>(text[k - 3]), b1 = static_cast<unsigned char>(text[k - 2]),
             b2 = static_cast<unsigned char>(text[k - 1]);
  if ((b0 | b1 | b2) >= 0x80) return false;
  const std::uint32_t tail = static_cast<std::uint32_t>((b0 | 0x20) << 16 | (b1 | 0x20) << 8 | (b2 | 0x20));
  auto t = [](const char (&s)[4]) { return static_cast<std::uint32_t>(s[0] << 16 | s[1] << 8 | s[2]); };
  return tail != t("key") && tail != t("ret") && tail != t("ken") && tail != t("swd") && tail != t("ord") &&
         tail != t("pwd");
}

// Where the keywords that end at `k` begin, in increasing order, each also one byte earlier where
// "_" stands before it; false where a character outside ASCII stands within reach before `k`, as
// case folding may then make a keyword letter of it ("\u017F" is "s") and only the pattern can say.
bool keyword_starts(std::string_view text, std::size_t k, std::vector<std::size_t>& starts) {
  // The longest keyword is 13 letters; a letter folded from outside ASCII takes at most 3 bytes.
  constexpr std::size_t kReach = 16;
  starts.clear();
  if (ends_no_keyword(text, k)) return true;  // the ":" of most names and times
  const std::size_t from = k > kReach ? k - kReach : 0;
  char lower[kReach];
  const std::size_t n = k - from;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[from + i]);
    if (b >= 0x80) return false;
    lower[i] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
  }
  const std::string_view before(lower, n);
  static constexpr std::string_view kForms[] = {
      "apikey",       "api_key",       "api-key",       "secret",     "secretkey",  "secret_key", "secret-key",
      "accesskey",    "access_key",    "access-key",    "clientsecret", "client_secret", "client-secret",
      "authtoken",    "auth_token",    "auth-token",    "token",      "passwd",     "password",   "pwd",
  };
  for (const std::string_view f : kForms) {
    if (!before.ends_with(f)) continue;
    const std::size_t s = k - f.size();
    starts.push_back(s);
    if (s > 0 && text[s - 1] == '_') starts.push_back(s - 1);
  }
  std::sort(starts.begin(), starts.end());
  return true;
}

bool stop_word(std::string_view value) {
  const std::string lower = unicode::to_lower(value);
  for (std::string_view w : {"your", "example", "changeme", "placeholder", "xxxx", "redacted"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Stage three. Every assignment has ":" or "=" after its keyword, white space and an optional
// quote; the keyword ends in "y", "t", "n" or "d" and is at most 13 letters of at most three bytes
// each. So each separator allows a few starts just before it.
void find_assignments(std::string_view text, const std::vector<std::size_t>& separators,
                      std::vector<Candidate>& out) {
  const Regex& re = assignment();
  RegexMatch m;
  std::size_t resume = 0, tried = 0;
  std::vector<std::size_t> starts;
  for (const std::size_t c : separators) {
    if (c < resume) continue;
    std::size_t k = c;
    while (k > 0) {
      const auto b = static_cast<unsigned char>(text[k - 1]);
      if (b < 0x80 ? (b == ' ' || (b >= '\t' && b <= '\r')) : unicode::is_white_space(unicode::decode_before(text, k))) {
        k = unicode::floor_boundary(text, k - 1);
      } else {
        break;
      }
    }
    if (k > 0 && quote(text[k - 1])) --k;
    if (k == 0 || !keyword_last(text[k - 1])) continue;
    const std::size_t lowest = std::max({k > 40 ? k - 40 : 0, resume, tried});
    // A match here has its keyword end at `k`: a keyword cannot hold the letter before `k`, and a
    // keyword ending before it would have its separator earlier, where it was tried. So in ASCII
    // only the starts of the keywords that end there are tried; elsewhere every start in reach.
    auto try_at = [&](std::size_t s) {
      if ((static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) return false;
      if (!keyword_first(text, s)) return false;
      if (text[s] != '_' && word_before(text, s)) return false;
      return match_at(re, text, s, m);
    };
    bool matched = false;
    if (keyword_starts(text, k, starts)) {
      for (const std::size_t s : starts) {
        if (s >= lowest && try_at(s)) {
          matched = true;
          break;
        }
      }
    } else {
      for (std::size_t s = lowest; s < k && !matched; ++s) matched = try_at(s);
    }
    tried = k;
    if (!matched) continue;
    resume = m.end();
    tried = resume;
    std::size_t vs = m.start(1), ve = m.end(1);
    while (ve > vs && text[ve - 1] == '.') --ve;
    if (ve - vs < 12) continue;
    const std::string_view value = text.substr(vs, ve - vs);
    if (entropy(value) < 3.0) continue;
    bool shouting = true;
    for (char ch : value) shouting = shouting && (ascii_upper(ch) || ch == '_');
    if (shouting || stop_word(value)) continue;
    add(out, vs, ve);
  }
}

}  // namespace

double entropy(std::string_view text) {
  std::array<int, 128> ascii{};
  std::unordered_map<char32_t, int> other;
  std::size_t n = 0;
  // ASCII bytes are counted without decoding; the rest, from the first byte outside ASCII.
  while (n < text.size() && static_cast<unsigned char>(text[n]) < 0x80) ++ascii[static_cast<unsigned char>(text[n++])];
  for (std::size_t at = n; at < text.size();) {
    std::size_t len = 1;
    const char32_t c = unicode::decode_at(text, at, &len);
    if (c < 128) {
      ++ascii[c];
    } else {
      ++other[c];
    }
    at += len;
    ++n;
  }
  if (n == 0) return 0;
  double h = 0;
  auto term = [&](int count) {
    if (count == 0) return;
    const double p = static_cast<double>(count) / static_cast<double>(n);
    h -= p * std::log2(p);
  };
  for (int count : ascii) term(count);
  for (const auto& [c, count] : other) term(count);
  return h;
}

namespace {

// names_a_secret for a name whose end may hold a keyword: the stems, then the search. Apart, so
// that the common refusals above cost no room for the copy.
[[gnu::noinline]] bool stem_and_keyword(std::string_view name) {
  // (Outside ASCII, case folding can make a keyword of other letters: the search decides.)
  std::string lower(name);
  bool stem = false;
  for (char& c : lower) {
    stem = stem || static_cast<unsigned char>(c) >= 0x80;
    c = static_cast<char>(ascii_upper(c) ? c + ('a' - 'A') : c);
  }
  for (std::string_view s : {"key", "secret", "token", "pass", "pwd"}) stem = stem || lower.find(s) != std::string::npos;
  return stem && keyword_at_end().matches(name);
}

}  // namespace

bool names_a_secret(std::string_view name) {
  // Every keyword ends in one of these letters and holds one of these stems: most names are
  // passed over without a search.
  std::size_t end = name.size();
  while (end > 0 && (name[end - 1] == ' ' || name[end - 1] == '\'' || name[end - 1] == '"')) --end;
  if (end == 0 || !keyword_last(name[end - 1]) || name.size() > 256) return false;
  // A keyword ends where the quotes and spaces end, and takes three bytes at least: "content"
  // and "id" are passed over here.
  if (end < 3 || ends_no_keyword(name, end)) return false;
  return stem_and_keyword(name);
}

void Secret::find(const ScanText& scan, std::vector<Candidate>& out) const {
  const std::string_view text = scan.text();
  const Marks& marks = scan.marks();
  // Most texts hold no mark of a token's prefix: the shapes but the webhook are passed over whole.
  if (!marks.token_marks.empty()) {
    std::array<std::vector<std::size_t>, kShapes> starts;
    prefixes(text, marks, starts);
    for (int k = 0; k < kWebhook; ++k) {
      if (starts[k].empty()) continue;
      if (k == kPem) {
        find_pem(text, starts[k], out);
      } else {
        find_shape(k, text, starts[k], out);
      }
    }
  }
  std::vector<std::size_t> hooks;
  webhook_prefixes(text, marks, hooks);
  if (!hooks.empty()) find_shape(kWebhook, text, hooks, out);
  find_assignments(text, marks.separators, out);
}

}  // namespace kelp_engine::detect::secret
