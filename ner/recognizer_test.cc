// The model as the engine's name recogniser: a request redacted with name detection on.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/vault.h"
#include "ner/test_models.h"

namespace kelp_ner::model {
namespace {

TEST(NameDetectionThroughTheEngine, RedactsTheNamesTheModelMarksAndRestoresThem) {
  auto model = testing::load_model("good");
  kelp_engine::RulesFile rules;
  rules.detectors.ner.enabled = true;
  rules.detectors.ner.options.threshold = 0.5f;
  auto compiled = kelp_engine::CompiledRules::compile(rules, kelp_engine::EngineOptions{}, model);
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto engine = kelp_engine::Engine::builder()
                    .compiled_rules(std::move(*compiled))
                    .vault(std::make_shared<kelp_engine::MemoryVault>())
                    .build();
  ASSERT_TRUE(engine);
  const auto scope = kelp_engine::ScopeId::profile("default");

  const std::string text =
      "Angela Merkel met Ann in Paris; write to ann@example.com.\nAcme Corp and NASA headquarters hired Ann.";
  auto redacted = (*engine)->redact_text(scope, text);
  ASSERT_TRUE(redacted) << redacted.error().message();
  EXPECT_EQ(redacted->text,
            "[PERSON_1] met [PERSON_2] in [LOCATION_1]; write to [EMAIL_1].\n"
            "[ORG_1] and NASA headquarters hired [PERSON_2].");
  EXPECT_EQ(redacted->report.kinds.at("PERSON"), 3u);

  auto restored = (*engine)->restore_text(scope, redacted->text);
  EXPECT_EQ(restored.text, text);

  // a threshold above the model's confidence keeps every name
  rules.detectors.ner.options.threshold = 1.0f;
  auto strict = kelp_engine::CompiledRules::compile(rules, kelp_engine::EngineOptions{}, model);
  ASSERT_TRUE(strict);
  (*engine)->set_rules(std::move(*strict));
  auto kept = (*engine)->redact_text(scope, "Ann met Bob.");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "Ann met Bob.");
}

}  // namespace
}  // namespace kelp_ner::model
