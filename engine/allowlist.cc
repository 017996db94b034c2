#include "engine/allowlist.h"

#include <algorithm>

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
    if (lengths_.size() <= e.size()) lengths_.resize(e.size() + 1);
    lengths_[e.size()] = true;
    values_.insert(std::move(e));
  }
}

bool Allowlist::allows(std::string_view value) const {
  if (empty()) return false;
  // Most findings hold neither "@" nor "://" and are no entry: an ASCII one is as long in lower
  // case, so where no entry has its length it is refused without a lower-case copy.
  if ((value.size() >= lengths_.size() || !lengths_[value.size()]) &&
      std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
      value.find('@') == std::string_view::npos && value.find("://") == std::string_view::npos) {
    return false;
  }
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
  if (!allowlist.empty()) {
    std::erase_if(cs, [&](const Candidate& c) {
      return c.start < c.end && c.end <= text.size() && allowlist.allows(text.substr(c.start, c.end - c.start));
    });
  }
  // One finding or none (most texts) competes with nothing: kept as it is where it is not empty,
  // without the copy the general resolution makes.
  if (cs.size() <= 1) {
    if (!cs.empty() && cs.front().start >= cs.front().end) cs.clear();
    return cs;
  }
  return resolve(std::move(cs));
}

}  // namespace kelp_engine
