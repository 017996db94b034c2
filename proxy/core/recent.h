#pragma once
// The values live traffic matched most recently, newest first, one entry per kind and value: the
// dashboard's list. In memory only; its capacity (0 to 50) is 0 while the setting is off, which
// keeps it empty. The engine reports every distinct value of each pass to it as its recorder.
//
// Thread safety: every operation holds the one mutex for its whole, bounded, work.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/pass.h"
#include "proxy/core/clock.h"

namespace kelp_proxy {

struct RecentMatch {
  std::int64_t at_ms = 0;  // the latest match
  std::string kind;
  std::string value;                       // whole, as it appeared in the traffic
  std::optional<std::string> placeholder;  // of the latest match; absent when only scanned
  std::uint64_t times = 0;                 // matches while it stayed in the list
  friend bool operator==(const RecentMatch&, const RecentMatch&) = default;
};

// {"at_ms":..,"kind":..,"value":..,"placeholder":..|null,"times":..}
boost::json::value to_json(const RecentMatch& match);
// The list as a JSON array, in the given order.
boost::json::value to_json(const std::vector<RecentMatch>& matches);

class RecentMatches final : public kelp_engine::Recorder {
 public:
  explicit RecentMatches(Clock clock = wall_clock_ms) : clock_(std::move(clock)) {}

  // Drops the oldest entries beyond `n` at once.
  void set_capacity(std::size_t n);
  std::size_t capacity() const;
  // A copy, newest first.
  std::vector<RecentMatch> list() const;
  // Removes every entry; the capacity stays.
  void clear();

  // Moves the kind and value to the front (placeholder compared not), adding `count` to its times.
  void matched(const kelp_engine::EntityKind& kind, std::string_view value,
               const std::optional<std::string>& placeholder, std::size_t count) override;

 private:
  void trim();  // with the mutex held

  const Clock clock_;
  mutable std::mutex mu_;
  std::deque<RecentMatch> entries_;  // newest at the front
  std::size_t capacity_ = 0;
};

}  // namespace kelp_proxy
