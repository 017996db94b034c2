#pragma once
// A key store in memory for the tests, counting its calls; `fail` makes every call fail.
#include <optional>
#include <string>

#include "intercept/ca.h"

namespace kelp_intercept {

class MemoryStore final : public ca::SecretStore {
 public:
  std::optional<std::string> key;
  std::optional<std::string> fail;
  int loads = 0;

  kelp::expected<std::optional<std::string>, std::string> load_key() override {
    ++loads;
    if (fail) return kelp::make_unexpected(*fail);
    return key;
  }
  kelp::expected<void, std::string> save_key(std::string_view key_pem) override {
    if (fail) return kelp::make_unexpected(*fail);
    key = std::string(key_pem);
    return {};
  }
  kelp::expected<void, std::string> delete_key() override {
    if (fail) return kelp::make_unexpected(*fail);
    key.reset();
    return {};
  }
};

}  // namespace kelp_intercept
