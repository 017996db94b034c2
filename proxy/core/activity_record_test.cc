#include "proxy/core/activity_record.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "text/json.h"

namespace kelp_proxy {
namespace {

TEST(ActivityRecord, FreshRecordIsSentOnTheApiWithNothingCounted) {
  const ActivityRecord r = ActivityRecord::make("anthropic", "anthropic_messages", "redact", 1234);
  EXPECT_EQ(r.at_ms, 1234);
  EXPECT_EQ(r.channel, Channel::api);
  EXPECT_EQ(r.outcome, Outcome::sent);
  EXPECT_FALSE(r.model || r.upstream_status || r.error);
  EXPECT_TRUE(r.redacted.empty());
  EXPECT_EQ(r.added_ms, 0.0);
  EXPECT_GT(ActivityRecord::make("p", "r", "m").at_ms, 1'600'000'000'000);  // stamped with the wall clock
}

TEST(ActivityRecord, JsonHasEveryKeyInOrderWithNullsForAbsentValues) {
  ActivityRecord r = ActivityRecord::make("openai", "openai_chat", "audit", 5);
  r.channel = Channel::desktop;
  r.redacted = {{"PHONE", 1}, {"EMAIL", 2}};
  r.outcome = Outcome::rate_limited;
  r.added_ms = 1.5;
  EXPECT_EQ(kelp_text::json::write(to_json(r)),
            R"({"at_ms":5,"channel":"desktop","provider":"openai","route":"openai_chat","model":null,"mode":"audit",)"
            R"("redacted":{"EMAIL":2,"PHONE":1},"restored":0,"unknown_placeholders":0,"unknown_events":0,)"
            R"("unsupported_parts":0,"documents":0,"document_pages":0,"outcome":"rate_limited","added_ms":1.5,)"
            R"("upstream_status":null,"error":null})");
  r.model = "m";
  r.upstream_status = 429;
  r.error = "upstream_cut";
  const auto o = to_json(r).as_object();
  EXPECT_EQ(o.at("model"), "m");
  EXPECT_EQ(o.at("upstream_status"), 429);
  EXPECT_EQ(o.at("error"), "upstream_cut");
}

TEST(ActivityRecord, OutcomeAndChannelTexts) {
  const std::pair<Outcome, const char*> outcomes[] = {
      {Outcome::sent, "sent"},     {Outcome::warned, "warned"}, {Outcome::blocked, "blocked"},
      {Outcome::audited, "audited"}, {Outcome::passed, "passed"}, {Outcome::error, "error"},
      {Outcome::rate_limited, "rate_limited"}};
  for (const auto& [o, text] : outcomes) {
    EXPECT_EQ(outcome_text(o), text);
    EXPECT_EQ(parse_outcome(text), o);
    EXPECT_EQ(outcome_from_text(text), o);
  }
  EXPECT_EQ(outcome_name(Outcome::rate_limited), "RateLimited");
  EXPECT_EQ(outcome_name(Outcome::sent), "Sent");
  for (const char* other : {"", "Sent", "SENT", "refused", "rate-limited"}) {
    EXPECT_EQ(parse_outcome(other), Outcome::sent) << other;
    EXPECT_FALSE(outcome_from_text(other)) << other;
  }
  EXPECT_EQ(parse_channel("desktop"), Channel::desktop);
  EXPECT_EQ(parse_channel("extension"), Channel::extension);
  EXPECT_EQ(parse_channel("Desktop"), Channel::api);
  EXPECT_EQ(parse_channel(""), Channel::api);
}

TEST(ActivityRecord, KindCountsReadBackOrAsEmpty) {
  EXPECT_EQ(kind_counts_json({}), "{}");
  EXPECT_EQ(kind_counts_json({{"PHONE", 1}, {"EMAIL", 2}}), R"({"EMAIL":2,"PHONE":1})");
  EXPECT_EQ(parse_kind_counts(R"({"EMAIL":2,"PHONE":1})"), (KindCounts{{"EMAIL", 2}, {"PHONE", 1}}));
  for (const char* bad : {"", "{", "[]", R"({"EMAIL":-1})", R"({"EMAIL":"2"})", R"({"EMAIL":1.5})", "null"})
    EXPECT_TRUE(parse_kind_counts(bad).empty()) << bad;
}

}  // namespace
}  // namespace kelp_proxy
