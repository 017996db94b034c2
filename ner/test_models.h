#pragma once
// The tiny models of testdata/make_models.py, made into the build tree, and the ONNX Runtime
// library scripts/install-deps.sh fetched, for the name-detection tests and benchmarks.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ner/model.h"
#include "ner/runtime.h"

namespace kelp_ner::testing {

const char* fixtures_dir();
const char* ort_library_path();

inline std::filesystem::path fixtures() { return fixtures_dir(); }
inline std::filesystem::path model_dir(std::string_view name) { return fixtures() / name; }
inline std::string ort_library() { return ort_library_path(); }

// Binds the runtime (once per process) and loads one of the tiny models; aborts when either
// fails, which only a broken build or install can cause.
inline std::shared_ptr<model::NerModel> load_model(std::string_view name) {
  if (!model::init_runtime(ort_library())) std::abort();
  auto m = model::NerModel::load(model_dir(name));
  if (!m) std::abort();
  return *m;
}

}  // namespace kelp_ner::testing
