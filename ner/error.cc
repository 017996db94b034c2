#include "ner/error.h"

namespace kelp_ner {

std::string NerError::message() const {
  switch (kind_) {
    case Kind::runtime: return "ONNX Runtime could not be loaded: " + detail_;
    case Kind::model: return "the name-detection model could not be loaded: " + detail_;
    case Kind::download: return "download failed: " + detail_;
    case Kind::unsupported: return "name detection is not available on this system: " + detail_;
    case Kind::io: return detail_;
  }
  return detail_;
}

}  // namespace kelp_ner
