#include "proxy/core/activity_csv.h"

#include <gtest/gtest.h>

namespace kelp_proxy {
namespace {

TEST(ActivityCsv, FieldGuardAndQuoting) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"=cmd", "'=cmd"},
      {"@x", "'@x"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"a=b", "a=b"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"-1,5", "\"'-1,5\""},
      // A leading tab or carriage return is stripped by spreadsheets before they look for a formula.
      {"\t=1+1", "'\t=1+1"},
      {"\r=1+1", "\"'\r=1+1\""},
      // A bare carriage return ends a row in many readers: quoted, so no new row starts with a formula.
      {"x\r=HYPERLINK(\"http://e.test\")", "\"x\r=HYPERLINK(\"\"http://e.test\"\")\""},
      {"\r", "\"'\r\""},
      {"tab\tinside", "tab\tinside"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csv_field(in), want) << "[" << in << "]";
}

TEST(ActivityCsv, LinesInHeaderOrder) {
  ActivityRecord r = ActivityRecord::make("anthropic", "anthropic_messages", "redact", 1700000000123);
  r.model = "=cmd";
  r.redacted = {{"PHONE", 1}, {"EMAIL", 2}};
  r.restored = 3;
  r.unknown_placeholders = 4;
  r.unknown_events = 5;
  r.unsupported_parts = 6;
  r.outcome = Outcome::warned;
  r.added_ms = 3.14159;
  r.upstream_status = 200;
  r.error = "redaction_failed_forwarded";
  r.documents = 7;
  r.document_pages = 8;
  r.channel = Channel::extension;
  ActivityRecord empty = ActivityRecord::make("openai", "openai_chat", "off", -5);
  empty.added_ms = 12.5;

  const ActivityRecord records[] = {r, empty};
  EXPECT_EQ(activity_csv(records),
            std::string(kActivityCsvHeader) + "\n" +
                "1700000000123,anthropic,anthropic_messages,'=cmd,redact,EMAIL=2 PHONE=1,3,4,5,6,warned,3.14,200,"
                "redaction_failed_forwarded,7,8,extension\n"
                "'-5,openai,openai_chat,,off,,0,0,0,0,sent,12.50,,,0,0,api\n");
  EXPECT_EQ(activity_csv({}), std::string(kActivityCsvHeader) + "\n");
}

TEST(ActivityCsv, LatencyHasTwoDecimalsRoundedToTheNearestHundredth) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.00"}, {3.14159, "3.14"}, {12.5, "12.50"}, {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"},
      {1e6, "1000000.00"}};
  for (const auto& [v, want] : cases) {
    ActivityRecord r;
    r.added_ms = v;
    const ActivityRecord one[] = {r};
    const std::string csv = activity_csv(one);
    EXPECT_NE(csv.find(std::string(",sent,") + want + ","), std::string::npos) << v << ": " << csv;
  }
}

}  // namespace
}  // namespace kelp_proxy
