#include "engine/allowlist.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "text/unicode.h"

namespace kelp_engine {

namespace unicode = kelp_text::unicode;

Allowlist::Allowlist(const std::vector<std::string>& entries) {
  for (const std::string& raw : entries) {
    std::string e = unicode::to_lower(unicode::trim(raw));
    if (e.empty()) continue;
    if (e.front() == '@') {
      domains_.push_back(e.substr(1));
      continue;
    }
    const bool domain_like = e.find_first_of("@/ ") == std::string::npos && e.find('.') != std::string::npos;
    if (domain_like) domains_.push_back(e);
    values_.insert(std::move(e));
  }
}

bool Allowlist::allows(std::string_view value) const {
  if (empty()) return false;
  const std::string v = unicode::to_lower(value);
  if (values_.count(v)) return true;
  std::string_view host;
  if (const auto scheme = v.find("://"); scheme != std::string::npos) {
    std::string_view authority = std::string_view(v).substr(scheme + 3);
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    host = authority.substr(0, std::min(authority.find(':'), authority.size()));
  } else if (const auto at = v.rfind('@'); at != std::string::npos) {
    host = std::string_view(v).substr(at + 1);
  } else {
    return false;
  }
  for (const std::string& d : domains_) {
    if (host == d) return true;
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

std::vector<Candidate> resolve_allowed(std::string_view text, std::vector<Candidate> cs, const Allowlist& allowlist) {
  // One sweep in the ranking order of resolve. Kept spans form a laminar family: allowed spans may
  // contain later ones, all others are disjoint leaves. A candidate is kept when every kept span it
  // overlaps is allowed and contains it; this is what resolving again inside each allowed span
  // gives, without a pass per nesting level. Kept spans are never shorter than the candidate, so a
  // kept span that overlaps it either contains it or has its start or its end strictly inside it.
  std::stable_sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) {
    const std::size_t la = a.end - a.start, lb = b.end - b.start;
    if (la != lb) return la > lb;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.start < b.start;
  });
  std::map<std::size_t, std::size_t> leaves;  // start -> end, disjoint
  std::multiset<std::size_t> allowed_starts, allowed_ends;
  const auto inside = [](const std::multiset<std::size_t>& s, std::size_t lo, std::size_t hi) {
    const auto it = s.upper_bound(lo);
    return it != s.end() && *it < hi;
  };
  std::vector<Candidate> kept;
  for (Candidate& c : cs) {
    if (c.start >= c.end) continue;
    auto next = leaves.lower_bound(c.start);
    if (next != leaves.end() && next->first < c.end) continue;
    if (next != leaves.begin() && std::prev(next)->second > c.start) continue;
    if (inside(allowed_starts, c.start, c.end) || inside(allowed_ends, c.start, c.end)) continue;
    const bool allowed = c.end <= text.size() && allowlist.allows(text.substr(c.start, c.end - c.start));
    if (allowed) {
      allowed_starts.insert(c.start);
      allowed_ends.insert(c.end);
    } else {
      leaves.emplace(c.start, c.end);
      kept.push_back(std::move(c));
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  return kept;
}

}  // namespace kelp_engine
