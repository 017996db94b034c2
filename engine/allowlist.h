#pragma once
// Values that are never redacted, and the scan step that applies them without letting a finding
// hide inside an allowed one.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine {

class Allowlist {
 public:
  Allowlist() = default;
  // Entries are trimmed and lower-cased; empty ones are skipped. "@example.com" allows addresses
  // and URLs at that domain and its subdomains; a bare domain ("example.com": a dot, and no "@",
  // "/" or space) allows the same and its own text; any other entry allows exactly its text.
  explicit Allowlist(const std::vector<std::string>& entries);

  // Whether the value (a finding's text, not trimmed) is allowed, without regard to case.
  bool allows(std::string_view value) const;
  bool empty() const { return values_.empty() && domains_.empty(); }

 private:
  std::unordered_set<std::string> values_;
  std::vector<bool> lengths_;  // the byte lengths of values_, by index
  std::vector<std::string> domains_;
};

// Overlap resolution with the allowlist applied, for the scan pipeline: the candidates whose text
// the allowlist allows are dropped before the rest are resolved. An allowed finding thus never
// displaces another one: a token inside an allowed web address's query string, or a phone number
// that begins inside it and runs past its end, is still redacted unless the allowlist allows it
// too. Returns disjoint candidates sorted by start, in O(n log n). `text` is the scanned text the
// candidates' spans point into.
std::vector<Candidate> resolve_allowed(std::string_view text, std::vector<Candidate> candidates,
                                       const Allowlist& allowlist);

}  // namespace kelp_engine
