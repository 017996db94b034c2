// A user regex rule over arbitrary text: the input's first line is the pattern, the rest the text
// (made valid UTF-8 first, as the engine does). No crash; the matches come left to right, not
// overlapping, on character boundaries inside the text, each the match the pattern gives at its
// start; a search that stayed within its budget missed no match before any it reported, and one
// that ran out of it counts no more bytes than the text holds.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/custom.h"
#include "text/unicode.h"

namespace {

using namespace kelp_engine;

// Long texts only repeat what short ones show, and each position may cost a whole budget.
constexpr std::size_t kMaxText = 512;

bool boundary(std::string_view t, std::size_t at) {
  return at == t.size() || (static_cast<unsigned char>(t[at]) & 0xC0) != 0x80;
}

// Whether the pattern, tried at `at` alone, gives a match that is not empty; nullopt when that try
// ran out of its budget.
std::optional<bool> nonempty_at(const kelp_text::Regex& re, std::string_view text, std::size_t at,
                                kelp_text::RegexMatch& m) {
  const auto r = re.find(text, at, m, true);
  if (r == kelp_text::Regex::Find::limit) return std::nullopt;
  return r == kelp_text::Regex::Find::match && m.end() > m.start();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // a rule out of budget warns on every such input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto rule = Custom::make(RegexRule{"fuzz", "NUM", std::string(in.substr(0, nl))});
  if (!rule) return 0;
  const std::string text = kelp_text::unicode::sanitize_utf8(in.substr(nl + 1, kMaxText));

  std::vector<Candidate> found;
  const std::size_t unsearched = rule->search(text, found);
  if (unsearched > text.size() + 1) std::abort();

  const std::string_view pattern = in.substr(0, nl);
  kelp_text::RegexOptions opts;
  opts.max_size = kRuleMaxCompiledSize;
  opts.match_limit = kRuleMatchLimit;
  opts.heap_limit_kib = kRuleHeapLimitKib;
  const auto re = kelp_text::Regex::compile(std::string(pattern), opts);
  if (!re) std::abort();  // Custom::make compiled it
  // \G, \K and the backtracking verbs make a match depend on where a search began, or let one
  // failure end a whole search: for them only the bounds are checked.
  const bool by_start = pattern.find("\\G") == std::string_view::npos &&
                        pattern.find("\\K") == std::string_view::npos && pattern.find("(*") == std::string_view::npos;
  kelp_text::RegexMatch m;
  std::size_t at = 0;
  for (const Candidate& c : found) {
    if (c.start < at || c.end < c.start || c.end > text.size() || !boundary(text, c.start) || !boundary(text, c.end)) {
      std::abort();
    }
    if (by_start && c.end > c.start) {
      const auto r = re->find(text, c.start, m, true);
      if (r == kelp_text::Regex::Find::none || (r == kelp_text::Regex::Find::match && m.end() != c.end)) std::abort();
    }
    if (by_start && unsearched == 0) {
      for (std::size_t p = at; p < c.start; ++p) {
        if (boundary(text, p) && nonempty_at(*re, text, p, m).value_or(false)) std::abort();
      }
    }
    at = c.end;
  }
  if (by_start && unsearched == 0) {
    for (std::size_t p = at; p < text.size(); ++p) {
      if (boundary(text, p) && nonempty_at(*re, text, p, m).value_or(false)) std::abort();
    }
  }
  return 0;
}
