// The end of one exchange, on any channel.
#include <spdlog/spdlog.h>

#include <numeric>

#include "proxy/core/core.h"

namespace kelp_proxy {

void Core::record(ActivityRecord r) {
  const std::uint64_t redacted = std::accumulate(r.redacted.begin(), r.redacted.end(), std::uint64_t{0},
                                                 [](std::uint64_t sum, const auto& kv) { return sum + kv.second; });
  if (r.upstream_status) {
    spdlog::info("request provider={} route={} outcome={} status={} redacted={} restored={} error=\"{}\"", r.provider,
                 r.route, outcome_name(r.outcome), *r.upstream_status, redacted, r.restored, r.error.value_or(""));
  } else {
    spdlog::info("request provider={} route={} outcome={} redacted={} restored={} error=\"{}\"", r.provider, r.route,
                 outcome_name(r.outcome), redacted, r.restored, r.error.value_or(""));
  }

  // A provider that keeps answering 429 to the same request shape leaves one row whose time
  // moves forward, as long as the repeats come less than two minutes apart.
  if (r.outcome == Outcome::rate_limited) {
    auto merged = activity.touch_rate_limit(r);
    if (!merged) {
      spdlog::warn("could not write the activity log error=\"{}\"", merged.error().message);
    } else if (*merged) {
      return;
    }
  }
  stats.record(r);
  activity.record(std::move(r));
}

}  // namespace kelp_proxy
