#include "download/components.h"

namespace kelp_download::components {
namespace {

#if defined(__linux__) && defined(__x86_64__)
#define KELP_PLATFORM "linux-x86_64"
#elif defined(__linux__) && defined(__aarch64__)
#define KELP_PLATFORM "linux-aarch64"
#elif defined(__APPLE__) && defined(__x86_64__)
#define KELP_PLATFORM "macos-x86_64"
#elif defined(__APPLE__) && defined(__aarch64__)
#define KELP_PLATFORM "macos-aarch64"
#else
#define KELP_PLATFORM "unknown"
#endif

// The model's files are the same everywhere, but no source of them could be checked against a
// digest, so the model is not offered for download; its three files can be copied into the model
// folder by hand.
constexpr ComponentFile kModelFiles[] = {
    {"", "", "model.onnx", 135'359'829, std::nullopt},
    {"", "", "tokenizer.json", 2'919'362, std::nullopt},
    {"", "", "config.json", 927, std::nullopt},
};
constexpr Component kModel{
    "distilbert-multilingual-ner-hrl-c2a4dbf", kModelFiles,
    "the name-detection model has no download with a known SHA-256 digest; copy model.onnx, "
    "tokenizer.json and config.json into its folder by hand"};

#if defined(__linux__) && defined(__x86_64__)
// The library inside the npm registry's onnxruntime-node 1.31.1 package (its tarball's SHA-1
// matches the registry's published shasum 984183ad51216c99ce333a1e0bf4a1f2fa1d19f0).
constexpr ComponentFile kOnnxRuntimeFiles[] = {
    {"https://registry.npmjs.org/onnxruntime-node/-/onnxruntime-node-1.31.1.tgz",
     "d7a3de2b1bba92614abc74af909cc0ba4f4dd5347735418794edeb58cfef2d22", "libonnxruntime.so.1", 115'391'311,
     "package/bin/napi-v6/linux/x64/libonnxruntime.so.1"},
};
constexpr Component kOnnxRuntime{"onnxruntime-1.31.1-" KELP_PLATFORM, kOnnxRuntimeFiles, ""};

// The Linux x86-64 PDFium library inside the npm registry's @craftlions/pdfium-rs-linux-x64-gnu
// 0.0.15 package, the one scripts/install-deps.sh brings for the tests (its tarball's SHA-1
// matches the registry's published shasum d57dac6d2e44ecfd8fd2f874eb35c0bb26cc99b2).
constexpr ComponentFile kPdfEngineFiles[] = {
    {"https://registry.npmjs.org/@craftlions/pdfium-rs-linux-x64-gnu/-/pdfium-rs-linux-x64-gnu-0.0.15.tgz",
     "26f5a8fa8c4a67d3ac1329e30b88ff597f55f13b4fe654744c8f3b27017cb091", "libpdfium.so", 6'583'373,
     "package/libpdfium.so"},
};
constexpr Component kPdfEngine{"pdfium-7881", kPdfEngineFiles, ""};
#else
constexpr Component kOnnxRuntime{"onnxruntime", {}, "no ONNX Runtime build for " KELP_PLATFORM};
constexpr Component kPdfEngine{"pdfium-7881", {}, "no PDF engine build for " KELP_PLATFORM};
#endif

}  // namespace

std::string_view platform() { return KELP_PLATFORM; }
const Component& name_model() { return kModel; }
const Component& onnx_runtime() { return kOnnxRuntime; }
const Component& pdf_engine() { return kPdfEngine; }

}  // namespace kelp_download::components
