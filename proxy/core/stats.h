#pragma once
// The live status of the running core, published whole as one StatusSnapshot through a
// latest-value channel: the day's counters, per-channel activity, the added latency of recent
// exchanges, the last error, and the states the user must see (a rejected configuration, a
// gateway that could not listen, unavailable name detection, settings that need a restart,
// desktop apps running without Kelp). The tray and the window subscribe; the administration
// reads snapshots.
//
// Thread safety: any operation from any thread. Updates are serialised by the channel's write
// lock; the latency window has a mutex of its own, never held together with the channel's lock.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/latest.h"
#include "proxy/core/activity_record.h"
#include "proxy/core/clock.h"

namespace kelp_proxy {

struct ChannelStats {
  std::uint64_t requests_today = 0;
  std::optional<std::int64_t> last_seen_ms;  // the channel's last sign of life
  friend bool operator==(const ChannelStats&, const ChannelStats&) = default;
};

struct Channels {
  ChannelStats extension;
  ChannelStats desktop;
  ChannelStats api;
  ChannelStats& of(Channel c);
  const ChannelStats& of(Channel c) const;
  friend bool operator==(const Channels&, const Channels&) = default;
};

struct LastError {
  std::int64_t at_ms = 0;
  std::string code;  // "upstream_unreachable", ...
  friend bool operator==(const LastError&, const LastError&) = default;
};

struct StatusSnapshot {
  bool running = true;
  std::string mode;                 // "redact", "audit" or "off"
  std::int64_t day = 0;             // the UTC day the counters belong to (ms / 86,400,000)
  std::uint64_t requests_today = 0;
  Channels channels;
  std::uint64_t redacted_today = 0;
  std::map<std::string, std::uint64_t, std::less<>> redacted_by_kind_today;
  std::uint64_t blocked_today = 0;
  std::uint64_t warned_today = 0;
  std::uint64_t errors_today = 0;
  double added_latency_median_ms = 0;
  double added_latency_p95_ms = 0;
  std::uint64_t unknown_placeholders = 0;  // since start
  std::uint64_t unknown_events = 0;        // since start
  std::optional<LastError> last_error;
  std::optional<std::string> config_error;
  std::optional<std::string> listen_error;
  std::optional<std::string> ner_error;
  bool restart_required = false;
  std::vector<std::string> desktop_unprotected;  // "claude", "chatgpt"
  std::optional<std::string> extension_version;
  // Counts the configurations put into force since start (the window's own changes, a hand edit
  // of the files, another window's): an open window re-reads the settings when it moves.
  std::uint64_t config_revision = 0;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// One object with the keys in the order above; absent values as null, latencies as numbers
// with a fraction.
boost::json::value to_json(const StatusSnapshot& snapshot);

// The UTC day of a time in ms since the Unix epoch; 0 before the epoch.
std::int64_t utc_day(std::int64_t now_ms);

// Starts a new day when `now_ms` falls on another one than the snapshot's: the day's counters
// and the channels' request counts go to zero; everything else stays.
void roll_day(StatusSnapshot& snapshot, std::int64_t now_ms);

// The latency window's figures: median and 95th percentile, each picked at the index
// round(q × (n − 1)) of the samples sorted in the total order of doubles (NaN last), and rounded
// to two decimals. Both 0 for no samples.
struct Latency {
  double median = 0;
  double p95 = 0;
};
Latency latency_figures(std::vector<double> samples);

// The last `capacity` samples, kept in arrival order and in sorted order at once, so that the
// figures are read off in place: adding a sample moves part of the sorted copy over by one, it
// never sorts or copies the window.
class LatencyWindow {
 public:
  explicit LatencyWindow(std::size_t capacity) : capacity_(capacity) {}
  void add(double sample);
  // The same figures latency_figures gives for the samples held.
  Latency figures() const;

 private:
  std::size_t capacity_;
  std::vector<double> arrived_;  // a ring once full; `oldest_` is the next to go
  std::size_t oldest_ = 0;
  std::vector<double> sorted_;   // in the total order of doubles
};

class Stats {
 public:
  using Subscriber = kelp::Latest<StatusSnapshot>::Subscriber;
  static constexpr std::size_t kLatencyWindow = 1000;
  static constexpr std::int64_t kSeenQuietMs = 5000;

  Stats(bool running, std::string mode, Clock clock = wall_clock_ms);
  // Subscribers still waiting learn that no status will come any more.
  ~Stats() { status_.close(); }
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // The one way to change the status: rolls the day first, then runs `change`, then publishes.
  // Every update publishes, even one that changes nothing.
  void update(const std::function<void(StatusSnapshot&)>& change);

  // A sign of life of a channel: publishes its time unless it was noted less than 5,000 ms ago
  // (a clock that went back counts as recent). Counts nothing.
  void seen(Channel channel);
  // Counts one finished exchange (only the core's record calls this).
  void record(const ActivityRecord& record);
  // The browser extension's version; the same version again publishes nothing.
  void extension_version(std::string_view version);

  void set_running(bool running);
  void set_config_error(std::string error);
  void set_ner_error(std::optional<std::string> error);
  void set_listen_error(std::string error);
  void set_desktop_unprotected(std::vector<std::string> apps);

  StatusSnapshot snapshot() const;
  Subscriber subscribe() const;
  // How many updates were published so far.
  std::uint64_t version() const { return status_.version(); }

 private:
  std::int64_t now() const;

  Clock clock_;
  kelp::Latest<StatusSnapshot> status_;
  std::mutex latency_mu_;
  LatencyWindow latency_{kLatencyWindow};
};

}  // namespace kelp_proxy
