#include "proxy/core/stats.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

#include "text/json.h"

namespace kelp_proxy {
namespace {

constexpr std::int64_t kStatsDay = 86'400'000;

struct StatsFixture {
  std::int64_t now = 20'000 * kStatsDay + 1234;
  Stats stats{true, "redact", [this] { return now; }};
  Stats::Subscriber sub = stats.subscribe();

  std::uint64_t seen_version = 0;

  // How many versions were published since the last call; the subscriber noticed them.
  std::uint64_t published() {
    const std::uint64_t n = stats.version() - seen_version;
    seen_version = stats.version();
    EXPECT_EQ(sub.has_changed(), n > 0);
    (void)sub.take();
    return n;
  }
};

ActivityRecord exchange(Outcome outcome, std::int64_t at_ms = 0) {
  ActivityRecord r = ActivityRecord::make("anthropic", "anthropic_messages", "redact", at_ms);
  r.outcome = outcome;
  r.redacted = {{"EMAIL", 2}, {"PHONE", 1}};
  return r;
}

TEST(Stats, FreshStatusAsJson) {
  StatsFixture f;
  EXPECT_EQ(kelp_text::json::write(to_json(f.stats.snapshot())),
            R"({"running":true,"mode":"redact","day":20000,"requests_today":0,"channels":{)"
            R"("extension":{"requests_today":0,"last_seen_ms":null},"desktop":{"requests_today":0,"last_seen_ms":null},)"
            R"("api":{"requests_today":0,"last_seen_ms":null}},"redacted_today":0,"redacted_by_kind_today":{},)"
            R"("blocked_today":0,"warned_today":0,"errors_today":0,"added_latency_median_ms":0.0,)"
            R"("added_latency_p95_ms":0.0,"unknown_placeholders":0,"unknown_events":0,"last_error":null,)"
            R"("config_error":null,"listen_error":null,"ner_error":null,"restart_required":false,)"
            R"("desktop_unprotected":[],"extension_version":null,"config_revision":0})");
  Stats before_epoch(false, "off", [] { return -5; });
  EXPECT_EQ(before_epoch.snapshot().day, 0);
  EXPECT_FALSE(before_epoch.snapshot().running);
}

TEST(Stats, SeenPublishesAtMostOncePerFiveSecondsPerChannel) {
  struct Case {
    std::int64_t gap;
    std::uint64_t published;
  };
  for (const Case c : {Case{4'999, 1}, Case{5'000, 2}, Case{-60'000, 1}}) {
    SCOPED_TRACE(c.gap);
    StatsFixture f;
    f.stats.seen(Channel::api);
    const std::int64_t first = f.now;
    f.now += c.gap;
    f.stats.seen(Channel::api);
    EXPECT_EQ(f.published(), c.published);
    EXPECT_EQ(f.stats.snapshot().channels.api.last_seen_ms, c.published == 2 ? f.now : first);
    EXPECT_EQ(f.stats.snapshot().requests_today, 0u);  // a sign of life is not a request
  }
  StatsFixture f;
  f.stats.seen(Channel::api);
  f.now += 1;
  f.stats.seen(Channel::extension);  // another channel publishes on its own
  f.now += 1;
  f.stats.seen(Channel::api);
  EXPECT_EQ(f.published(), 2);
  EXPECT_EQ(f.stats.snapshot().channels.extension.last_seen_ms, f.now - 1);
  EXPECT_FALSE(f.stats.snapshot().channels.desktop.last_seen_ms);
}

TEST(Stats, LatencyMedianAndP95) {
  struct Case {
    std::vector<double> samples;
    double median, p95;
  };
  std::vector<double> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(999 - i);  // indexes 500 and 949 of the sorted values
  const Case cases[] = {
      {{}, 0, 0},
      {{3.14159}, 3.14, 3.14},
      {{10, 20}, 20, 20},
      {{4, 3, 2, 1}, 3, 4},
      {thousand, 500, 949},
      {{0.125}, 0.13, 0.13},  // hundredths rounded half away from zero
      {{-2.5, 1}, 1, 1},
      {{std::nan(""), 2, 1}, 2, std::nan("")},  // NaN sorts last
  };
  for (const Case& c : cases) {
    const Latency l = latency_figures(c.samples);
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    EXPECT_TRUE(same(l.median, c.median)) << c.samples.size() << ": " << l.median;
    EXPECT_TRUE(same(l.p95, c.p95)) << c.samples.size() << ": " << l.p95;
  }
}

// The window keeps its samples sorted as they come and go; its figures must be those of the
// samples it holds, whatever their order, repeats, signed zeros and NaNs.
TEST(Stats, LatencyWindowAgreesWithTheFiguresOfItsSamples) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<double> stream;
  };
  std::vector<double> mixed;
  std::uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245u + 12345u;
    mixed.push_back(static_cast<double>(x % 97) / 4);  // many repeats
  }
  mixed.insert(mixed.begin() + 50, {std::nan(""), -0.0, 0.0, -1.5, std::nan(""), 0.0});
  std::vector<double> falling;
  for (int i = 0; i < 300; ++i) falling.push_back(300 - i);
  const Case cases[] = {
      {"mixed, window of 7", 7, mixed},
      {"mixed, window of 100", 100, mixed},
      {"mixed, never full", 1000, mixed},
      {"falling", 50, falling},
      {"one sample held", 1, {3, 1, std::nan(""), 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyWindow window(c.capacity);
    for (std::size_t i = 0; i < c.stream.size(); ++i) {
      window.add(c.stream[i]);
      const std::size_t from = i + 1 > c.capacity ? i + 1 - c.capacity : 0;
      const Latency want = latency_figures({c.stream.begin() + static_cast<std::ptrdiff_t>(from),
                                            c.stream.begin() + static_cast<std::ptrdiff_t>(i + 1)});
      const Latency got = window.figures();
      auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
      ASSERT_TRUE(same(got.median, want.median) && same(got.p95, want.p95))
          << "after sample " << i << ": " << got.median << "/" << got.p95 << " want " << want.median << "/" << want.p95;
    }
  }
}

TEST(Stats, LatencyWindowKeepsTheLatestThousandSamples) {
  StatsFixture f;
  for (int i = 1; i <= 1001; ++i) {
    ActivityRecord r = exchange(Outcome::sent);
    r.added_ms = i;
    f.stats.record(r);
  }
  // Samples 2..1001: index 500 holds 502, index 949 holds 951.
  EXPECT_EQ(f.stats.snapshot().added_latency_median_ms, 502);
  EXPECT_EQ(f.stats.snapshot().added_latency_p95_ms, 951);
}

TEST(Stats, RecordCountsByOutcomeAndStatus) {
  struct Case {
    const char* name;
    Outcome outcome;
    std::optional<std::uint16_t> status;
    std::uint64_t redacted, blocked, warned, errors;
  };
  const Case cases[] = {
      {"sent", Outcome::sent, 200, 3, 0, 0, 0},
      {"sent without status", Outcome::sent, std::nullopt, 3, 0, 0, 0},
      {"sent, redirect", Outcome::sent, 399, 3, 0, 0, 0},
      {"sent, server error", Outcome::sent, 500, 0, 0, 0, 0},
      {"sent, bad request", Outcome::sent, 400, 0, 0, 0, 0},
      {"sent, 199", Outcome::sent, 199, 0, 0, 0, 0},
      {"warned", Outcome::warned, 200, 3, 0, 1, 0},
      {"audited", Outcome::audited, 200, 3, 0, 0, 0},
      {"passed", Outcome::passed, std::nullopt, 3, 0, 0, 0},
      {"blocked", Outcome::blocked, std::nullopt, 0, 1, 0, 0},
      {"error", Outcome::error, std::nullopt, 0, 0, 0, 1},
      {"rate limited", Outcome::rate_limited, 429, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsFixture f;
    ActivityRecord r = exchange(c.outcome, f.now - 10);
    r.upstream_status = c.status;
    r.channel = Channel::desktop;
    r.unknown_placeholders = 2;
    r.unknown_events = 3;
    f.stats.record(r);
    const StatusSnapshot s = f.stats.snapshot();
    EXPECT_EQ(s.requests_today, 1u);
    EXPECT_EQ(s.channels.desktop.requests_today, 1u);
    EXPECT_EQ(s.channels.desktop.last_seen_ms, f.now - 10);
    EXPECT_EQ(s.channels.api.requests_today, 0u);
    EXPECT_EQ(s.redacted_today, c.redacted);
    EXPECT_EQ(s.redacted_by_kind_today.empty(), c.redacted == 0);
    if (c.redacted) {
      EXPECT_EQ(s.redacted_by_kind_today.at("EMAIL"), 2u);
    }
    EXPECT_EQ(s.blocked_today, c.blocked);
    EXPECT_EQ(s.warned_today, c.warned);
    EXPECT_EQ(s.errors_today, c.errors);
    EXPECT_EQ(s.unknown_placeholders, 2u);
    EXPECT_EQ(s.unknown_events, 3u);
    EXPECT_EQ(f.published(), 1);
  }
}

TEST(Stats, LastErrorAndLastSeenFollowTheRecords) {
  StatsFixture f;
  ActivityRecord failed = exchange(Outcome::error, 500);
  failed.error = "upstream_unreachable";
  f.stats.record(failed);
  f.stats.record(exchange(Outcome::sent, 400));  // older, without error
  const StatusSnapshot s = f.stats.snapshot();
  ASSERT_TRUE(s.last_error);
  EXPECT_EQ(*s.last_error, (LastError{500, "upstream_unreachable"}));
  EXPECT_EQ(s.channels.api.last_seen_ms, 500);  // the greater time stays
  ActivityRecord other = exchange(Outcome::blocked, 600);
  other.error = "proxy_paused";
  f.stats.record(other);
  EXPECT_EQ(f.stats.snapshot().last_error->code, "proxy_paused");
}

TEST(Stats, NewUtcDayZeroesTheDayCountersAtTheFirstUpdate) {
  StatsFixture f;
  ActivityRecord r = exchange(Outcome::blocked, f.now);
  r.error = "too_large";
  r.added_ms = 7;
  r.unknown_events = 1;
  f.stats.record(r);
  f.stats.record(exchange(Outcome::warned, f.now));
  f.stats.set_config_error("bad");
  f.now = 20'001 * kStatsDay;  // midnight UTC
  EXPECT_EQ(f.stats.snapshot().day, 20'000);  // nothing updated yet: yesterday's counters
  EXPECT_EQ(f.stats.snapshot().requests_today, 2u);
  f.stats.set_running(false);
  const StatusSnapshot s = f.stats.snapshot();
  EXPECT_EQ(s.day, 20'001);
  EXPECT_EQ(s.requests_today, 0u);
  EXPECT_EQ(s.channels.api.requests_today, 0u);
  EXPECT_EQ(s.redacted_today, 0u);
  EXPECT_TRUE(s.redacted_by_kind_today.empty());
  EXPECT_EQ(s.blocked_today + s.warned_today + s.errors_today, 0u);
  EXPECT_TRUE(s.channels.api.last_seen_ms);
  EXPECT_EQ(s.added_latency_p95_ms, 7);
  EXPECT_EQ(s.unknown_events, 1u);
  EXPECT_TRUE(s.last_error);
  EXPECT_EQ(s.config_error, "bad");
  EXPECT_FALSE(s.running);
}

TEST(Stats, SameExtensionVersionPublishesOnce) {
  StatsFixture f;
  f.stats.extension_version("1.2.0");
  f.stats.extension_version("1.2.0");
  EXPECT_EQ(f.published(), 1);
  f.stats.extension_version("1.3.0");
  EXPECT_EQ(f.published(), 1);
  EXPECT_EQ(f.stats.snapshot().extension_version, "1.3.0");
}

TEST(Stats, EveryUpdatePublishesEvenWithoutAChange) {
  StatsFixture f;
  f.stats.set_desktop_unprotected({});
  f.stats.set_listen_error("Cannot listen on 127.0.0.1:8787: in use");
  f.stats.set_ner_error(std::nullopt);
  EXPECT_EQ(f.published(), 3);
  EXPECT_EQ(f.stats.snapshot().listen_error, "Cannot listen on 127.0.0.1:8787: in use");
}

}  // namespace
}  // namespace kelp_proxy
