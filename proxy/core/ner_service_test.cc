#include "proxy/core/ner_service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "ner/runtime.h"
#include "testing/scoped_env.h"
#include "ner/test_models.h"
#include "testing/capture_log.h"
#include "testing/temp_dir.h"

namespace kelp_proxy::ner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kelp_testing::ScopedEnv;
using kelp_testing::CaptureLog;
using kelp_testing::TempDir;
using kelp_testing::write_file;

kelp_config::Config with_switch(bool on) {
  kelp_config::Config c;
  c.rules.detectors.ner.enabled = on;
  return c;
}

// The tiny test model copied into the data directory's store as if it had been installed.
void install_tiny_model(const fs::path& data_dir) {
  const fs::path dir = data_dir / "ner" / std::string(kelp_ner::install::model().name);
  fs::create_directories(dir);
  fs::copy(kelp_ner::testing::model_dir("good"), dir, fs::copy_options::recursive);
}

kelp::expected<void, kelp_ner::NerError> run_download(NerService& service, kelp_net::Client client) {
  asio::io_context ioc;
  std::optional<kelp::expected<void, kelp_ner::NerError>> result;
  asio::co_spawn(ioc, service.download(std::move(client)), [&](std::exception_ptr e, auto r) {
    ASSERT_FALSE(e);
    result = std::move(r);
  });
  ioc.run();
  return std::move(result.value());
}

TEST(NerService, SwitchedOffGivesNeitherAndTouchesNothing) {
  TempDir dir;
  NerService service(dir / "data");
  RecognizerChoice c = service.recognizer(with_switch(false));
  EXPECT_FALSE(c.recognizer);
  EXPECT_FALSE(c.refusal);
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(NerService, SwitchedOnWithoutTheModelIsRefusedWithTheReason) {
  TempDir dir;
  NerService service(dir.path());
  ScopedEnv env("ORT_DYLIB_PATH", std::nullopt);
  CaptureLog log;
  RecognizerChoice c = service.recognizer(with_switch(true));
  EXPECT_FALSE(c.recognizer);
  EXPECT_EQ(c.refusal, "Name detection is on, but its model is not installed.");
  EXPECT_EQ(log.text(),
            "warning name detection is on but unavailable; requests will be refused error=\"its model is not "
            "installed\"\n");
  // with the variable set, the model is still missing
  ScopedEnv set("ORT_DYLIB_PATH", kelp_ner::testing::ort_library());
  EXPECT_EQ(service.load().error(), "its model is not installed");
}

TEST(NerService, LoadsOnceAndKeepsTheModelUntilRemoved) {
  TempDir dir;
  install_tiny_model(dir.path());
  ScopedEnv env("ORT_DYLIB_PATH", kelp_ner::testing::ort_library());
  NerService service(dir.path());
  CaptureLog log;
  std::vector<std::shared_ptr<kelp_ner::model::NerModel>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = service.load().value_or(nullptr); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (auto& g : got) EXPECT_EQ(g, got[0]);  // one load for all
  EXPECT_TRUE(log.text().starts_with("info name-detection model loaded ms=")) << log.text();
  EXPECT_EQ(log.text().find("loaded", 30), std::string::npos);

  RecognizerChoice c = service.recognizer(with_switch(true));
  EXPECT_EQ(c.recognizer, got[0]);
  EXPECT_FALSE(c.refusal);
  auto names = c.recognizer->recognize("Ann met Bob in Paris.");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 3u);

  // the loaded model stays, even with its files gone
  fs::remove_all(dir.path() / "ner");
  EXPECT_EQ(service.load().value_or(nullptr), got[0]);

  ASSERT_TRUE(service.remove());
  EXPECT_EQ(service.load().error(), "its model is not installed");
  ASSERT_TRUE(service.remove());  // nothing installed: still fine
}

TEST(NerService, AModelThatDoesNotLoadIsRefusedWithItsErrorAndTriedAgain) {
  TempDir dir;
  install_tiny_model(dir.path());
  const fs::path config = dir.path() / "ner" / std::string(kelp_ner::install::model().name) / "config.json";
  write_file(config, "{}");
  ScopedEnv env("ORT_DYLIB_PATH", kelp_ner::testing::ort_library());
  NerService service(dir.path());
  RecognizerChoice c = service.recognizer(with_switch(true));
  EXPECT_FALSE(c.recognizer);
  EXPECT_EQ(c.refusal,
            "Name detection is on, but the name-detection model could not be loaded: config.json: no id2label.");
  fs::copy_file(kelp_ner::testing::model_dir("good") / "config.json", config, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(service.recognizer(with_switch(true)).recognizer);
}

TEST(NerServiceDeathTest, AnEmptyRuntimePathCountsAsSetAndFailsToLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        install_tiny_model(dir.path());
        ScopedEnv env("ORT_DYLIB_PATH", "");
        NerService service(dir.path());
        auto paths = service.installation().paths();
        const bool empty_path = paths && paths->runtime.empty();
        auto c = service.recognizer(with_switch(true));
        const bool refused =
            c.refusal == "Name detection is on, but ONNX Runtime could not be loaded: the library path is empty.";
        std::_Exit(empty_path && refused && !c.recognizer ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NerService, DownloadReportsTheStoresFailure) {
  TempDir dir;
  NerService service(dir.path());
  // a client whose every request goes to a closed port on this machine
  kelp_net::ClientBuilder b;
  ASSERT_TRUE(b.proxy("http://127.0.0.1:1"));
  b.connect_timeout(std::chrono::seconds(5));
  auto client = b.build();
  ASSERT_TRUE(client);
  ASSERT_TRUE(service.job().begin());
  auto r = run_download(service, *client);
  ASSERT_FALSE(r);
  if (!kelp_ner::install::runtime().unavailable.empty()) {
    EXPECT_EQ(r.error().kind(), kelp_ner::NerError::Kind::unsupported);
    EXPECT_EQ(r.error().message(), "name detection is not available on this system: " +
                                       std::string(kelp_ner::install::runtime().unavailable));
    return;
  }
  EXPECT_EQ(r.error().kind(), kelp_ner::NerError::Kind::download);
  EXPECT_TRUE(r.error().message().starts_with("download failed: " +
                                              std::string(kelp_ner::install::runtime().files[0].url) + ": "))
      << r.error().message();
  EXPECT_FALSE(service.status().installed);
  EXPECT_EQ(service.job().get().done_bytes, 0u);

  // with the runtime in place, the model's own refusal comes before any request
  const kelp_download::Component& rt = kelp_ner::install::runtime();
  fs::create_directories(service.installation().store().dir(rt));
  write_file(service.installation().store().dir(rt) / std::string(rt.files[0].path), "x");
  auto model = run_download(service, *client);
  ASSERT_FALSE(model);
  if (!kelp_ner::install::model().unavailable.empty()) {
    EXPECT_EQ(model.error().message(), "download failed: distilbert-multilingual-ner-hrl-c2a4dbf: " +
                                           std::string(kelp_ner::install::model().unavailable));
  }

  // everything in place: nothing to do, and the job hears (0, 0)
  install_tiny_model(dir.path());
  service.job().progress()(5, 9);
  ASSERT_TRUE(run_download(service, *client));
  EXPECT_EQ(service.job().get().done_bytes, 0u);
  EXPECT_EQ(service.job().get().total_bytes, 0u);
}

}  // namespace
}  // namespace kelp_proxy::ner
