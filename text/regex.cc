#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/regex.h"

#include <pcre2.h>

namespace kelp_text {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  std::string pattern;
  std::uint32_t captures = 0;
  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

namespace {

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? std::string("unknown regular expression error") : std::string(reinterpret_cast<char*>(buf), n);
}

// One match-data block per thread, grown to the largest pattern seen; no allocation per search.
struct ThreadMatchData {
  pcre2_match_data* md = nullptr;
  std::uint32_t pairs = 0;
  ~ThreadMatchData() {
    if (md) pcre2_match_data_free(md);
  }
  pcre2_match_data* get(std::uint32_t need) {
    if (md == nullptr || pairs < need) {
      if (md) pcre2_match_data_free(md);
      pairs = need < 16 ? 16 : need;
      md = pcre2_match_data_create(pairs, nullptr);
    }
    return md;
  }
};
thread_local ThreadMatchData tls_md;

}  // namespace

kelp::expected<Regex, std::string> Regex::compile(std::string_view pattern, const RegexOptions& o) {
  // The pattern itself is checked for valid UTF-8 here; searches skip the check (see find).
  // \C matches one byte even inside a character, so a match could end in the middle of one and a
  // replacement would leave half a character behind: no pattern may use it.
  uint32_t flags = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (o.ucp) flags |= PCRE2_UCP;
  if (o.caseless) flags |= PCRE2_CASELESS;
  if (o.multiline) flags |= PCRE2_MULTILINE;
  if (o.dotall) flags |= PCRE2_DOTALL;
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* probe =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &errcode, &erroff, nullptr);
  if (probe == nullptr) {
    return kelp::make_unexpected(pcre_message(errcode) + " at offset " + std::to_string(erroff));
  }
  auto impl = std::make_shared<Impl>();
  impl->code = probe;
  impl->pattern = std::string(pattern);
  if (o.max_size) {
    size_t size = 0;
    pcre2_pattern_info(probe, PCRE2_INFO_SIZE, &size);
    if (size > o.max_size) {
      return kelp::make_unexpected("compiled pattern is " + std::to_string(size) + " bytes, more than the limit of " +
                                   std::to_string(o.max_size));
    }
  }
  pcre2_pattern_info(probe, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
  pcre2_jit_compile(probe, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  if (o.match_limit || o.depth_limit || o.heap_limit_kib) {
    impl->mctx = pcre2_match_context_create(nullptr);
    if (o.match_limit) pcre2_set_match_limit(impl->mctx, o.match_limit);
    if (o.depth_limit) pcre2_set_depth_limit(impl->mctx, o.depth_limit);
    if (o.heap_limit_kib) pcre2_set_heap_limit(impl->mctx, o.heap_limit_kib);
  }
  return Regex(std::shared_ptr<const Impl>(std::move(impl)));
}

Regex::Find Regex::find(std::string_view text, std::size_t from, RegexMatch& m, bool anchored) const {
  if (from > text.size()) return Find::none;
  pcre2_match_data* md = tls_md.get(impl_->captures + 1);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             PCRE2_NO_UTF_CHECK | (anchored ? PCRE2_ANCHORED : 0), md, impl_->mctx);
  if (rc == PCRE2_ERROR_NOMATCH) return Find::none;
  if (rc < 0) return Find::limit;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  m.spans_.resize(impl_->captures + 1);
  for (std::uint32_t i = 0; i <= impl_->captures; ++i) {
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
      m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
    } else {
      m.spans_[i] = {RegexMatch::npos, RegexMatch::npos};
    }
  }
  return Find::match;
}

Regex::Find Regex::find_dfa(std::string_view text, std::size_t from, RegexMatch& m) const {
  if (from > text.size()) return Find::none;
  // Three ints per state the matcher keeps active at once.
  thread_local std::vector<int> workspace(3 * 2048);
  pcre2_match_data* md = tls_md.get(impl_->captures + 1);
  const int rc = pcre2_dfa_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                                 PCRE2_NO_UTF_CHECK, md, impl_->mctx, workspace.data(), workspace.size());
  if (rc == PCRE2_ERROR_NOMATCH) return Find::none;
  if (rc < 0) return Find::limit;
  // The longest of the matches found comes first.
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  m.spans_.assign(impl_->captures + 1, {RegexMatch::npos, RegexMatch::npos});
  m.spans_[0] = {ov[0], ov[1]};
  return Find::match;
}

bool Regex::full_match(std::string_view text) const {
  pcre2_match_data* md = tls_md.get(impl_->captures + 1);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_NO_UTF_CHECK | PCRE2_ANCHORED | PCRE2_ENDANCHORED, md, impl_->mctx);
  return rc >= 0;
}

int Regex::group_index(std::string_view name) const {
  const std::string n(name);
  const int r = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return r < 0 ? -1 : r;
}

std::size_t Regex::group_count() const { return impl_->captures; }

bool Regex::empty_match() const {
  pcre2_match_data* md = tls_md.get(impl_->captures + 1);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(""), 0, 0, PCRE2_NO_UTF_CHECK, md, impl_->mctx);
  return rc >= 0;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::size_t Regex::next_char(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

std::string regex_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    const auto u = static_cast<unsigned char>(c);
    const bool word = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
    if (!word) {
      if (u < 0x20 || u == 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x{";
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 15]);
        out.push_back('}');
        continue;
      }
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace kelp_text
