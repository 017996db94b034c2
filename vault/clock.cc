#include "vault/clock.h"

#include "engine/vault.h"

namespace kelp_vault {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now() const override { return kelp_engine::vault_now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace kelp_vault
