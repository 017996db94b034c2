#include "proxy/core/config_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proxy/core/core_test_fixture.h"
#include "testing/eventually.h"
#include "testing/capture_log.h"

namespace kelp_proxy {
namespace {

using kelp_testing::CaptureLog;
using kelp_testing::write_file;
using test_support::CoreFixture;
namespace fs = std::filesystem;

using kelp_testing::eventually;

TEST(ConfigWatch, AnEditedSettingsFileIsAppliedToTheCore) {
  CoreFixture f;
  fs::create_directories(f.paths.config_dir);
  write_file(f.paths.settings_file(), "vault:\n  key_storage: file\n");
  auto core = f.start();
  ASSERT_TRUE(core);
  std::atomic<int> app_applied{0};
  auto watcher = watch_config(f.paths, core, [&](const kelp_config::AppSettings&) { ++app_applied; },
                              {std::chrono::milliseconds(20)});
  ASSERT_TRUE(watcher);

  write_file(f.paths.settings_file(), "vault:\n  key_storage: file\nbehavior:\n  mode: audit\n");
  EXPECT_TRUE(eventually([&] { return core->stats.snapshot().mode == "audit"; }));
  EXPECT_TRUE(eventually([&] { return app_applied.load() == 1; }));

  write_file(f.paths.settings_file(), "behavior:\n  mode: loud\n");
  EXPECT_TRUE(eventually([&] { return core->stats.snapshot().config_error.has_value(); }));
  EXPECT_NE(core->stats.snapshot().config_error->find("unknown variant `loud`"), std::string::npos);
  EXPECT_EQ(core->config()->settings.behavior.mode, kelp_config::Mode::audit);
  EXPECT_EQ(app_applied.load(), 1);
}

TEST(ConfigWatch, AWatcherThatCannotStartIsLoggedAndTheCoreRunsOn) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  write_file(f.dir / "plain", "a file where the configuration folder should be");
  kelp_config::Paths paths = f.paths;
  paths.config_dir = f.dir / "plain";
  CaptureLog log;
  EXPECT_FALSE(watch_config(paths, core, {}));
  EXPECT_EQ(log.count("warning can't watch the configuration files; changes need a restart error="), 1u)
      << log.text();
}

}  // namespace
}  // namespace kelp_proxy
