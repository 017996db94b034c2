#include "ner/runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ner/test_models.h"

namespace kelp_ner::model {
namespace {

// The runtime binds once per process, so the cases that must see it unbound run in a fresh
// process of their own ("threadsafe" death tests start the test binary again).
void in_fresh_process(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InitRuntimeDeathTest, TheFirstPathWinsForTheProcessEvenWhenItFailed) {
  in_fresh_process([] {
    auto wrong = init_runtime("/nonexistent/libonnxruntime.so.1");
    auto right = init_runtime(testing::ort_library());
    ASSERT_FALSE(wrong);
    ASSERT_FALSE(right);
    EXPECT_EQ(wrong.error().kind(), NerError::Kind::runtime);
    EXPECT_EQ(wrong.error().message(),
              "ONNX Runtime could not be loaded: /nonexistent/libonnxruntime.so.1: cannot open shared object file: No "
              "such file or directory");
    EXPECT_EQ(right.error().message(), wrong.error().message());
    EXPECT_EQ(runtime_version(), "");
  });
}

TEST(InitRuntimeDeathTest, RefusesPathsThatAreNotTheRuntime) {
  in_fresh_process([] {
    auto empty = init_runtime("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "ONNX Runtime could not be loaded: the library path is empty");
  });
  in_fresh_process([] {
    auto other = init_runtime("libm.so.6");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "ONNX Runtime could not be loaded: libm.so.6: not an ONNX Runtime library (no OrtGetApiBase)");
  });
  in_fresh_process([] {
    // no session before the runtime is bound
    auto s = Session::open(testing::model_dir("good") / "model.onnx", 3, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "ONNX Runtime is not loaded");
  });
}

TEST(InitRuntime, LaterPathsReturnTheFirstOutcome) {
  ASSERT_TRUE(init_runtime(testing::ort_library()));
  EXPECT_TRUE(init_runtime("/nonexistent/libonnxruntime.so.1"));
  EXPECT_EQ(runtime_version(), "1.31.1");
}

TEST(NerError, Messages) {
  EXPECT_EQ(NerError::runtime("x").message(), "ONNX Runtime could not be loaded: x");
  EXPECT_EQ(NerError::model("config.json: no id2label").message(),
            "the name-detection model could not be loaded: config.json: no id2label");
  EXPECT_EQ(NerError::download("https://h/f: 404").message(), "download failed: https://h/f: 404");
  EXPECT_EQ(NerError::unsupported("no ONNX Runtime build for macos-x86_64").message(),
            "name detection is not available on this system: no ONNX Runtime build for macos-x86_64");
  EXPECT_EQ(NerError::io("Permission denied").message(), "Permission denied");
}

}  // namespace
}  // namespace kelp_ner::model
