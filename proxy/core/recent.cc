#include "proxy/core/recent.h"

#include <algorithm>

#include "proxy/core/json_values.h"

namespace kelp_proxy {

namespace bj = boost::json;

bj::value to_json(const RecentMatch& m) {
  bj::object o;
  o.emplace("at_ms", m.at_ms);
  o.emplace("kind", m.kind);
  o.emplace("value", m.value);
  o.emplace("placeholder", json_values::or_null(m.placeholder));
  o.emplace("times", m.times);
  return o;
}

bj::value to_json(const std::vector<RecentMatch>& matches) {
  bj::array a;
  a.reserve(matches.size());
  for (const RecentMatch& m : matches) a.push_back(to_json(m));
  return a;
}

void RecentMatches::trim() {
  if (entries_.size() > capacity_) entries_.resize(capacity_);
}

void RecentMatches::set_capacity(std::size_t n) {
  std::lock_guard lock(mu_);
  capacity_ = n;
  trim();
}

std::size_t RecentMatches::capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

std::vector<RecentMatch> RecentMatches::list() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void RecentMatches::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

void RecentMatches::matched(const kelp_engine::EntityKind& kind, std::string_view value,
                            const std::optional<std::string>& placeholder, std::size_t count) {
  const std::int64_t now = std::max<std::int64_t>(clock_(), 0);
  std::lock_guard lock(mu_);
  if (capacity_ == 0) return;
  std::uint64_t times = 0;
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const RecentMatch& m) { return m.kind == kind.name() && m.value == value; });
  if (same != entries_.end()) {
    times = same->times;
    entries_.erase(same);
  }
  entries_.push_front(RecentMatch{now, kind.str(), std::string(value), placeholder, times + count});
  trim();
}

}  // namespace kelp_proxy
