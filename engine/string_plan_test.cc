#include "engine/string_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp_engine {
namespace {

TEST(StringPlan, EscapesAsOftenAsAsked) {
  struct Case {
    std::string text;
    std::size_t times;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[EMAIL_1]", 0, "[EMAIL_1]"},
      {"[EMAIL_1]", 3, "[EMAIL_1]"},
      {"<EMAIL\"1>", 0, "<EMAIL\"1>"},
      {"<EMAIL\"1>", 1, "<EMAIL\\\"1>"},
      {"<EMAIL\"1>", 2, "<EMAIL\\\\\\\"1>"},
      {"a\\b\n", 1, "a\\\\b\\n"},
      {"a\\b\n", 2, "a\\\\\\\\b\\\\n"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_escaped(c.text, c.times, out);
    EXPECT_EQ(out, "x" + c.want) << c.text << " " << c.times;
  }
}

// A string of the body holding a value itself and one inside JSON text inside it (escaped once
// more there), written with markers and resolved; then filled again with other placeholders.
class PlanResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    add("ann@example.com");
    add("bob\"s@example.com");
  }
  void add(std::string_view value) {
    const std::size_t at = plan.values.size();
    plan.values += value;
    plan.found.matches.push_back(Match{Source::builtin(), kinds::email(), at, plan.values.size()});
  }
  std::string resolved(std::string_view literal, std::string_view marked, bool& ok) {
    std::string out;
    ok = resolve(literal, marked, [&](std::size_t i) -> std::string_view { return placeholders[i]; }, plan, out);
    return out;
  }
  std::string marked(std::initializer_list<std::pair<std::string_view, int>> pieces) const {
    // Text as it stands, or (for a negative number -1 - i) a marker of match i escaped twice.
    std::string out;
    for (const auto& [text, marker] : pieces) {
      if (marker < 0) {
        append_marker(static_cast<std::size_t>(-1 - marker), marker == -1 ? 1 : 2, out);
      } else {
        out += text;
      }
    }
    return out;
  }

  const std::string literal = R"("mail ann@example.com or {\"to\":\"bob\\\"s@example.com\"}")";
  StringPlan plan;
  std::vector<std::string> placeholders = {"[EMAIL_1]", "<EMAIL\"2>"};
};

TEST_F(PlanResolve, PutsPlaceholdersInAndNotesTheirPlaces) {
  bool ok = false;
  const std::string out = resolved(literal, marked({{"\"mail ", 0}, {"", -1}, {R"( or {\"to\":\")", 0}, {"", -2},
                                                    {R"(\"}")", 0}}),
                                   ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, R"("mail [EMAIL_1] or {\"to\":\"<EMAIL\\\"2>\"}")");
  ASSERT_EQ(plan.holes.size(), 2u);
  EXPECT_EQ(literal.substr(plan.holes[0].start, plan.holes[0].end - plan.holes[0].start), "ann@example.com");
  EXPECT_EQ(literal.substr(plan.holes[1].start, plan.holes[1].end - plan.holes[1].start), R"(bob\\\"s@example.com)");
  EXPECT_EQ(plan.holes[1].escapes, 2u);

  // Another scope: other placeholders in the same places.
  std::string again;
  const std::vector<std::string> other = {"[EMAIL_7]", "[EMAIL_12]"};
  fill(literal, plan, [&](std::size_t i) -> std::string_view { return other[i]; }, again);
  EXPECT_EQ(again, R"("mail [EMAIL_7] or {\"to\":\"[EMAIL_12]\"}")");
}

// What was written must be the literal with its values replaced, every value once; else the
// placeholders still go in, but no plan is kept.
TEST_F(PlanResolve, RefusesWhatIsNotTheLiteralWithItsValuesReplaced) {
  struct Case {
    std::string name, marked;
  };
  const std::vector<Case> cases = {
      {"a byte between the values differs",
       marked({{"\"mail ", 0}, {"", -1}, {R"( OR {\"to\":\")", 0}, {"", -2}, {R"(\"}")", 0}})},
      {"a value not where its marker is", marked({{"\"mail", 0}, {"", -1}, {R"( or {\"to\":\")", 0}, {"", -2},
                                                  {R"(\"}")", 0}})},
      {"a match left out", marked({{"\"mail ann@example.com or {\\\"to\\\":\\\"", 0}, {"", -2}, {R"(\"}")", 0}})},
      {"a match twice", marked({{"\"mail ", 0}, {"", -1}, {R"( or {\"to\":\")", 0}, {"", -1}, {R"(\"}")", 0}})},
      {"a match the plan does not have", marked({{"\"mail ", 0}, {"", -1}, {R"( or {\"to\":\")", 0}, {"", -3},
                                                 {R"(\"}")", 0}})},
      {"the literal goes on", marked({{"\"mail ", 0}, {"", -1}, {R"( or {\"to\":\")", 0}, {"", -2}, {R"(\")", 0}})},
      {"a marker cut short", marked({{"\"mail ", 0}, {"", -1}, {R"( or {\"to\":\")", 0}, {"", -2}}).substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    const std::string out = resolved(literal, c.marked, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(plan.holes.empty());
    EXPECT_EQ(out.find('\xFF'), std::string::npos);
  }
}

}  // namespace
}  // namespace kelp_engine
