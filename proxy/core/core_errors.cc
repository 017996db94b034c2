#include "proxy/core/core_errors.h"

namespace kelp_proxy {

std::string ApplyError::message() const {
  if (const auto* r = rules_error()) return r->message();
  return std::get<std::string>(cause_);
}

std::string StartError::message() const {
  switch (kind()) {
    case Kind::vault: return "vault: " + std::get<kelp_vault::Error>(cause_).message();
    case Kind::activity_log: return "activity log: " + std::get<DbError>(cause_).message;
    case Kind::config: return "configuration: " + std::get<ApplyError>(cause_).message();
  }
  return {};
}

}  // namespace kelp_proxy
