#include "adapters/generic.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/test_support.h"

namespace {

using namespace kelp_adapters;

class WholeEventsTest : public test_support::StreamTest {};

TEST_F(WholeEventsTest, EachJsonEventRestoredWhole) {
  std::string in;
  for (int i = 0; i < 5; ++i) in += "data: {\"id\":\"[EMAIL_1]\", \"text\": \"to [EMAIL_1]\"}\n\n";
  in += "data: {\"text\": \"[EMA\"}\n\ndata: {\"text\": \"IL_1]\"}\n\n";
  in += "data: [DONE]\n\n";
  auto rw = generic::OPENAI.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 8u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].data, R"({"id":"[EMAIL_1]","text":"to alice@example.com"})");
  EXPECT_EQ(out[5].data, R"({"text":"[EMA"})") << "nothing is held back on this route";
  EXPECT_EQ(out[7].to_bytes(), "data: [DONE]\n\n");
  EXPECT_EQ(rw->unknown_events(), 7u);
  EXPECT_EQ(rw->report().restored, 5u);
  EXPECT_EQ(rw->response_id(), std::nullopt);
}

// Half of a surrogate pair in an event (an emoji cut between two events) is read and restored
// like any other text, and goes out as the same escape.
TEST_F(WholeEventsTest, EventsHoldingHalfASurrogatePairAreRestored) {
  const std::string in = "data: {\"text\": \"[EMAIL_1] \\ud83d\"}\n\ndata: {\"text\": \"\\uDE00 [EMAIL_1]\"}\n\n";
  auto rw = generic::OPENAI.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, R"({"text":"alice@example.com \ud83d"})");
  EXPECT_EQ(out[1].data, R"({"text":"\ude00 alice@example.com"})");
  EXPECT_EQ(rw->report().restored, 2u);
}

}  // namespace
