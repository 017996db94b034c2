#include "ner/install.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelp_ner::install {
namespace {

namespace fs = std::filesystem;
using kelp_testing::ScopedEnv;
using kelp_testing::TempDir;
using kelp_testing::write_file;

// Puts every file of the component in place (their content does not matter here).
void place(const Installation& in, const kelp_download::Component& c) {
  fs::create_directories(in.store().dir(c));
  for (const auto& f : c.files) write_file(in.store().dir(c) / std::string(f.path), "x");
}

TEST(Installation, TheComponentsOfThisPlatform) {
  EXPECT_EQ(model().name, "distilbert-multilingual-ner-hrl-c2a4dbf");
  EXPECT_EQ(model().download_size(), 138'280'118u);
#if defined(__linux__) && defined(__x86_64__)
  // the onnxruntime-node 1.31.1 tarball, the one scripts/install-deps.sh checks too
  ASSERT_TRUE(runtime().unavailable.empty());
  ASSERT_EQ(runtime().files.size(), 1u);
  EXPECT_EQ(runtime().files[0].size, 115'391'311u);
  EXPECT_EQ(runtime().files[0].sha256, "d7a3de2b1bba92614abc74af909cc0ba4f4dd5347735418794edeb58cfef2d22");
  EXPECT_EQ(runtime().files[0].path, "libonnxruntime.so.1");
#endif
}

TEST(Installation, StatusFollowsTheFilesInPlace) {
  ScopedEnv unset("ORT_DYLIB_PATH", std::nullopt);
  TempDir data;
  Installation in(data.path());
  EXPECT_EQ(in.store().dir(), data.path() / "ner");
  const bool supported = runtime().unavailable.empty();
  const std::uint64_t rt = supported ? runtime().download_size() : 0;

  InstallStatus fresh = in.status();
  EXPECT_EQ(fresh, (InstallStatus{supported, false, rt + 138'280'118u, "distilbert-multilingual-ner-hrl-c2a4dbf"}));
  EXPECT_EQ(boost::json::serialize(to_json(fresh)),
            R"({"supported":)" + std::string(supported ? "true" : "false") + R"(,"installed":false,"download_bytes":)" +
                std::to_string(rt + 138'280'118u) + R"(,"model":"distilbert-multilingual-ner-hrl-c2a4dbf"})");

  place(in, model());
  EXPECT_EQ(in.status().download_bytes, rt);
  EXPECT_FALSE(in.status().installed);
  if (supported) {
    place(in, runtime());
    EXPECT_EQ(in.status(), (InstallStatus{true, true, 0, "distilbert-multilingual-ner-hrl-c2a4dbf"}));
  }
  // one missing file counts the whole model
  fs::remove(in.store().dir(model()) / "config.json");
  EXPECT_EQ(in.status().download_bytes, 138'280'118u);
  EXPECT_FALSE(in.status().installed);
}

// A runtime named by ORT_DYLIB_PATH is the one names are found with, so the status counts it as
// present: the model alone is needed, and nothing of the runtime is to download.
TEST(Installation, StatusCountsARuntimeNamedInTheEnvironment) {
  ScopedEnv env("ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.so");
  TempDir data;
  Installation in(data.path());
  EXPECT_EQ(in.status(), (InstallStatus{true, false, 138'280'118u, "distilbert-multilingual-ner-hrl-c2a4dbf"}));
  place(in, model());
  EXPECT_EQ(in.status(), (InstallStatus{true, true, 0, "distilbert-multilingual-ner-hrl-c2a4dbf"}));
  EXPECT_TRUE(in.paths());
}

TEST(Installation, PathsFromTheEnvironmentOrTheRuntimeComponent) {
  TempDir data;
  Installation in(data.path());
  const fs::path model_dir = data.path() / "ner" / "distilbert-multilingual-ner-hrl-c2a4dbf";
  {
    ScopedEnv env("ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.so");
    EXPECT_FALSE(in.paths());  // no model yet
    place(in, model());
    auto p = in.paths();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->runtime, "/opt/ort/libonnxruntime.so");
    EXPECT_EQ(p->model, model_dir);
  }
  {
    ScopedEnv env("ORT_DYLIB_PATH", "");  // set, though empty
    auto p = in.paths();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->runtime, "");
  }
  ScopedEnv env("ORT_DYLIB_PATH", std::nullopt);
  EXPECT_FALSE(in.paths());  // neither the variable nor the runtime component
  if (runtime().unavailable.empty()) {
    place(in, runtime());
    auto p = in.paths();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->runtime, (data.path() / "ner" / std::string(runtime().name) / "libonnxruntime.so.1").string());
  }
}

TEST(Installation, RemoveDeletesTheStoreAndSucceedsWhenAbsent) {
  TempDir data;
  Installation in(data.path());
  ASSERT_TRUE(in.remove());  // nothing there
  place(in, model());
  write_file(data.path() / "ner" / "stray", "x");
  ASSERT_TRUE(in.remove());
  EXPECT_FALSE(fs::exists(data.path() / "ner"));
  EXPECT_TRUE(fs::exists(data.path()));
  ScopedEnv env("ORT_DYLIB_PATH", "/x");
  EXPECT_FALSE(in.paths());
}

TEST(Installation, StoreErrorsBecomeNameDetectionErrors) {
  EXPECT_EQ(from_download(kelp_download::DownloadError::io("/d/ner: Permission denied")).message(),
            "/d/ner: Permission denied");
  NerError failed = from_download(kelp_download::DownloadError::failed("https://h/m: 404"));
  EXPECT_EQ(failed.kind(), NerError::Kind::download);
  EXPECT_EQ(failed.message(), "download failed: https://h/m: 404");
}

}  // namespace
}  // namespace kelp_ner::install
