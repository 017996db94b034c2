#include "config/reload_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kelp_config::watch {
namespace {

using std::chrono::milliseconds;

// Changes at given times on a clock that moves only while the loop waits (or a reload takes its
// time), then the notifier's end. Changes waiting together count as one, as the real channel's do.
class ScriptedChanges final : public Changes {
 public:
  ScriptedChanges(std::vector<milliseconds> at, milliseconds close_at) : at_(std::move(at)), close_at_(close_at) {}

  bool wait() override {
    if (next_ == at_.size()) {
      now = std::max(now, close_at_);
      return false;
    }
    take(at_[next_]);
    return true;
  }
  Quiet wait_quiet(milliseconds quiet) override {
    const milliseconds deadline = now + quiet;
    if (next_ < at_.size() && at_[next_] < deadline) {
      take(at_[next_]);
      return Quiet::change;
    }
    if (close_at_ < deadline) {
      now = std::max(now, close_at_);
      return Quiet::closed;
    }
    now = deadline;
    return Quiet::settled;
  }

  milliseconds now{0};

 private:
  // The change at `when`, with every other one that is waiting by then.
  void take(milliseconds when) {
    now = std::max(now, when);
    while (next_ < at_.size() && at_[next_] <= now) ++next_;
  }

  std::vector<milliseconds> at_;
  milliseconds close_at_;
  std::size_t next_ = 0;
};

struct Case {
  const char* what;
  std::vector<milliseconds> changes;
  milliseconds close_at;
  milliseconds quiet;
  milliseconds reload_takes;
  std::vector<milliseconds> reloads;  // when each reload starts
};

TEST(ReloadLoop, QuietPeriods) {
  using ms = milliseconds;
  const Case cases[] = {
      {"three writes close together give one reload, a full quiet period after the last",
       {ms(0), ms(100), ms(200)}, ms(10'000), ms(300), ms(0), {ms(500)}},
      {"changes that keep coming postpone the reload",
       {ms(0), ms(100), ms(200), ms(300), ms(400)}, ms(10'000), ms(600), ms(0), {ms(1000)}},
      {"a change just inside the quiet period restarts it", {ms(0), ms(299)}, ms(10'000), ms(300), ms(0), {ms(599)}},
      {"bursts apart give a reload each", {ms(0), ms(50), ms(1000)}, ms(10'000), ms(300), ms(0), {ms(350), ms(1300)}},
      {"changes during a reload give one more, after their own quiet period",
       {ms(0), ms(350), ms(400)}, ms(10'000), ms(300), ms(200), {ms(300), ms(800)}},
      {"the notifier's end during a quiet period still lets the reload run", {ms(0)}, ms(100), ms(300), ms(0),
       {ms(100)}},
      {"no change, no reload", {}, ms(100), ms(300), ms(0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedChanges changes(c.changes, c.close_at);
    std::vector<milliseconds> reloads;
    reload_loop(
        changes,
        [&] {
          reloads.push_back(changes.now);
          changes.now += c.reload_takes;
        },
        c.quiet);
    EXPECT_EQ(reloads, c.reloads);
  }
}

}  // namespace
}  // namespace kelp_config::watch
