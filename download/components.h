#pragma once
// The components Kelp can download, as they stand for the platform it was built for. A component
// without a checked source on this platform carries the reason in `unavailable`; it keeps its
// name and file names, so a copy put in place by hand is still found.
#include <string_view>

#include "download/component.h"

namespace kelp_download::components {

// "{os}-{arch}" of the build, for example "linux-x86_64".
std::string_view platform();

// The name-detection model "distilbert-multilingual-ner-hrl-c2a4dbf": "model.onnx",
// "tokenizer.json" and "config.json".
const Component& name_model();

// The ONNX Runtime library of this platform; on a platform without a build, `unavailable` reads
// "no ONNX Runtime build for {platform}".
const Component& onnx_runtime();

// The PDF engine "pdfium-7881": one archive whose member is the PDFium library.
const Component& pdf_engine();

}  // namespace kelp_download::components
