#include "proxy/core/stats.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <utility>

#include "proxy/core/json_values.h"

namespace kelp_proxy {

namespace bj = boost::json;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// A key whose integer order is the total order of doubles: -NaN < -inf < ... < -0 < +0 < ... <
// +inf < NaN.
std::int64_t total_key(double d) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double hundredths(double v) { return std::round(v * 100) / 100; }

bj::object channel_json(const ChannelStats& c) {
  bj::object o;
  o.emplace("requests_today", c.requests_today);
  o.emplace("last_seen_ms", json_values::or_null(c.last_seen_ms));
  return o;
}

}  // namespace

ChannelStats& Channels::of(Channel c) {
  switch (c) {
    case Channel::api: return api;
    case Channel::extension: return extension;
    case Channel::desktop: return desktop;
  }
  return api;
}

const ChannelStats& Channels::of(Channel c) const { return const_cast<Channels*>(this)->of(c); }

bj::value to_json(const StatusSnapshot& s) {
  bj::object o;
  o.reserve(22);
  o.emplace("running", s.running);
  o.emplace("mode", s.mode);
  o.emplace("day", s.day);
  o.emplace("requests_today", s.requests_today);
  bj::object channels;
  channels.emplace("extension", channel_json(s.channels.extension));
  channels.emplace("desktop", channel_json(s.channels.desktop));
  channels.emplace("api", channel_json(s.channels.api));
  o.emplace("channels", std::move(channels));
  o.emplace("redacted_today", s.redacted_today);
  o.emplace("redacted_by_kind_today", json_values::counts(s.redacted_by_kind_today));
  o.emplace("blocked_today", s.blocked_today);
  o.emplace("warned_today", s.warned_today);
  o.emplace("errors_today", s.errors_today);
  o.emplace("added_latency_median_ms", s.added_latency_median_ms);
  o.emplace("added_latency_p95_ms", s.added_latency_p95_ms);
  o.emplace("unknown_placeholders", s.unknown_placeholders);
  o.emplace("unknown_events", s.unknown_events);
  if (s.last_error) {
    bj::object e;
    e.emplace("at_ms", s.last_error->at_ms);
    e.emplace("code", s.last_error->code);
    o.emplace("last_error", std::move(e));
  } else {
    o.emplace("last_error", nullptr);
  }
  o.emplace("config_error", json_values::or_null(s.config_error));
  o.emplace("listen_error", json_values::or_null(s.listen_error));
  o.emplace("ner_error", json_values::or_null(s.ner_error));
  o.emplace("restart_required", s.restart_required);
  bj::array apps;
  for (const std::string& a : s.desktop_unprotected) apps.emplace_back(a);
  o.emplace("desktop_unprotected", std::move(apps));
  o.emplace("extension_version", json_values::or_null(s.extension_version));
  o.emplace("config_revision", s.config_revision);
  return o;
}

std::int64_t utc_day(std::int64_t now_ms) { return now_ms < 0 ? 0 : now_ms / kDayMs; }

void roll_day(StatusSnapshot& s, std::int64_t now_ms) {
  const std::int64_t today = utc_day(now_ms);
  if (today == s.day) return;
  s.day = today;
  s.requests_today = 0;
  s.channels.extension.requests_today = 0;
  s.channels.desktop.requests_today = 0;
  s.channels.api.requests_today = 0;
  s.redacted_today = 0;
  s.redacted_by_kind_today.clear();
  s.blocked_today = 0;
  s.warned_today = 0;
  s.errors_today = 0;
}

namespace {

bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// Where the median and the 95th percentile sit among `n` (> 0) sorted samples.
struct Ranks {
  std::size_t median, p95;
};
Ranks ranks(std::size_t n) {
  const double last = static_cast<double>(n - 1);
  return {static_cast<std::size_t>(std::round(0.5 * last)), static_cast<std::size_t>(std::round(0.95 * last))};
}

}  // namespace

Latency latency_figures(std::vector<double> samples) {
  if (samples.empty()) return {};
  const Ranks at = ranks(samples.size());
  // Two selections in place of a full sort; the median lies at or before the 95th percentile.
  std::nth_element(samples.begin(), samples.begin() + at.p95, samples.end(), total_less);
  const double p95 = samples[at.p95];
  std::nth_element(samples.begin(), samples.begin() + at.median, samples.begin() + at.p95 + 1, total_less);
  return {hundredths(samples[at.median]), hundredths(p95)};
}

void LatencyWindow::add(double sample) {
  if (capacity_ == 0) return;
  if (arrived_.size() < capacity_) {
    arrived_.push_back(sample);
  } else {
    const double gone = std::exchange(arrived_[oldest_], sample);
    oldest_ = (oldest_ + 1) % capacity_;
    // The key is the double's bits, so this finds a copy of exactly the value that left.
    sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), gone, total_less));
  }
  sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), sample, total_less), sample);
}

Latency LatencyWindow::figures() const {
  if (sorted_.empty()) return {};
  const Ranks at = ranks(sorted_.size());
  return {hundredths(sorted_[at.median]), hundredths(sorted_[at.p95])};
}

Stats::Stats(bool running, std::string mode, Clock clock)
    : clock_(std::move(clock)), status_([&] {
        StatusSnapshot s;
        s.running = running;
        s.mode = std::move(mode);
        s.day = utc_day(now());
        return s;
      }()) {}

std::int64_t Stats::now() const {
  const std::int64_t t = clock_();
  return t < 0 ? 0 : t;
}

void Stats::update(const std::function<void(StatusSnapshot&)>& change) {
  const std::int64_t t = now();
  status_.update([&](StatusSnapshot& s) {
    roll_day(s, t);
    change(s);
  });
}

void Stats::seen(Channel channel) {
  const std::int64_t t = now();
  const bool recent = status_.read([&](const StatusSnapshot& s) {
    const auto& last = s.channels.of(channel).last_seen_ms;
    return last && static_cast<__int128>(t) - *last < kSeenQuietMs;
  });
  if (recent) return;
  update([&](StatusSnapshot& s) { s.channels.of(channel).last_seen_ms = t; });
}

void Stats::record(const ActivityRecord& r) {
  Latency latency;
  {
    std::lock_guard lock(latency_mu_);
    latency_.add(r.added_ms);
    latency = latency_.figures();
  }

  const bool answered = !r.upstream_status || (*r.upstream_status >= 200 && *r.upstream_status <= 399);
  const bool forwarded = r.outcome == Outcome::sent || r.outcome == Outcome::warned ||
                         r.outcome == Outcome::audited || r.outcome == Outcome::passed;
  update([&](StatusSnapshot& s) {
    ++s.requests_today;
    ChannelStats& c = s.channels.of(r.channel);
    ++c.requests_today;
    if (!c.last_seen_ms || *c.last_seen_ms < r.at_ms) c.last_seen_ms = r.at_ms;
    if (answered && forwarded) {
      for (const auto& [kind, n] : r.redacted) {
        s.redacted_today += n;
        s.redacted_by_kind_today[kind] += n;
      }
    }
    if (r.outcome == Outcome::warned) ++s.warned_today;
    if (r.outcome == Outcome::blocked) ++s.blocked_today;
    if (r.outcome == Outcome::error) ++s.errors_today;
    s.unknown_placeholders += r.unknown_placeholders;
    s.unknown_events += r.unknown_events;
    if (r.error) s.last_error = LastError{r.at_ms, *r.error};
    s.added_latency_median_ms = latency.median;
    s.added_latency_p95_ms = latency.p95;
  });
}

void Stats::extension_version(std::string_view version) {
  const bool same = status_.read([&](const StatusSnapshot& s) { return s.extension_version == version; });
  if (same) return;
  update([&](StatusSnapshot& s) { s.extension_version = std::string(version); });
}

void Stats::set_running(bool running) {
  update([&](StatusSnapshot& s) { s.running = running; });
}
void Stats::set_config_error(std::string error) {
  update([&](StatusSnapshot& s) { s.config_error = std::move(error); });
}
void Stats::set_ner_error(std::optional<std::string> error) {
  update([&](StatusSnapshot& s) { s.ner_error = std::move(error); });
}
void Stats::set_listen_error(std::string error) {
  update([&](StatusSnapshot& s) { s.listen_error = std::move(error); });
}
void Stats::set_desktop_unprotected(std::vector<std::string> apps) {
  update([&](StatusSnapshot& s) { s.desktop_unprotected = std::move(apps); });
}

StatusSnapshot Stats::snapshot() const { return status_.get(); }
Stats::Subscriber Stats::subscribe() const { return status_.subscribe(); }

}  // namespace kelp_proxy
