#include "config/config_sink.h"

#include <gtest/gtest.h>

namespace kelp_config {
namespace {

// Records what the reaction asked of it; refuses configurations while `refuse` is set.
class RecordingSink : public ConfigSink {
 public:
  kelp::expected<void, std::string> apply(std::shared_ptr<const Config> config) override {
    applied.push_back(config);
    if (refuse) return kelp::make_unexpected(std::string("rules: regex rule \"x\": bad"));
    return {};
  }
  void config_load_failed(const std::string& error) override { failed.push_back(error); }

  bool refuse = false;
  std::vector<std::shared_ptr<const Config>> applied;
  std::vector<std::string> failed;
};

struct Fixture {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::vector<AppSettings> app_applied;
  Reaction reaction = apply_to(sink, [this](const AppSettings& app) { app_applied.push_back(app); });
};

Config with_theme(Theme theme) {
  Config c;
  c.settings.app.theme = theme;
  return c;
}

TEST(ApplyTo, AnAcceptedConfigurationAppliesItsAppSettings) {
  Fixture f;
  f.reaction(with_theme(Theme::dark));
  ASSERT_EQ(f.sink->applied.size(), 1u);
  EXPECT_EQ(f.sink->applied[0]->settings.app.theme, Theme::dark);
  ASSERT_EQ(f.app_applied.size(), 1u);
  EXPECT_EQ(f.app_applied[0].theme, Theme::dark);
  EXPECT_TRUE(f.sink->failed.empty());
}

TEST(ApplyTo, ARefusedConfigurationLeavesTheAppSettingsAlone) {
  Fixture f;
  f.sink->refuse = true;
  f.reaction(with_theme(Theme::light));
  EXPECT_EQ(f.sink->applied.size(), 1u);
  EXPECT_TRUE(f.app_applied.empty());
  EXPECT_TRUE(f.sink->failed.empty());  // the sink reports its own refusal
}

TEST(ApplyTo, ALoadErrorIsReportedByItsText) {
  Fixture f;
  f.reaction(kelp::make_unexpected(ConfigError::parse("/c/rules.yaml", "dictionary: invalid type: map")));
  EXPECT_TRUE(f.sink->applied.empty());
  EXPECT_TRUE(f.app_applied.empty());
  EXPECT_EQ(f.sink->failed, std::vector<std::string>{"/c/rules.yaml: dictionary: invalid type: map"});
}

TEST(ApplyTo, NoHookIsFine) {
  auto sink = std::make_shared<RecordingSink>();
  apply_to(sink, nullptr)(Config{});
  EXPECT_EQ(sink->applied.size(), 1u);
}

}  // namespace
}  // namespace kelp_config
