#include "engine/error.h"

namespace kelp_engine {

std::string Error::message() const {
  switch (type_) {
    case Type::no_model: return "name detection is on, but no name-detection model was given";
    case Type::recognizer: return "name detection failed: " + detail_;
    case Type::vault: return "vault: " + detail_;
    case Type::member_names: return "two member names of one object would read the same once redacted";
    case Type::internal: return "internal error: " + detail_;
  }
  return {};
}

}  // namespace kelp_engine
