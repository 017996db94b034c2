#pragma once
// A core on a temporary data directory with a key file, for the core's tests: a hand-moved
// clock and a fake process list.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/rules_store.h"
#include "platform/process_list.h"
#include "proxy/core/core.h"
#include "testing/temp_dir.h"

namespace kelp_proxy::test_support {

class FakeProcesses final : public kelp_platform::ProcessList {
 public:
  std::vector<kelp_platform::ProcessInfo> processes;
  bool fail = false;
  int calls = 0;
  kelp::expected<std::vector<kelp_platform::ProcessInfo>, std::string> list() override {
    ++calls;
    if (fail) return kelp::make_unexpected(std::string("/proc: Permission denied"));
    return processes;
  }
};

inline kelp_platform::ProcessInfo process(std::string exe, std::vector<std::string> args = {}) {
  kelp_platform::ProcessInfo p;
  p.executable = exe;
  p.arguments = std::move(args);
  p.arguments.insert(p.arguments.begin(), exe);
  p.name = p.executable.filename().string().substr(0, 15);
  return p;
}

// A configuration of these settings with the default rules.
inline kelp_config::Config config_of(kelp_config::Settings settings,
                                     kelp_engine::RulesFile rules = kelp_config::default_rules()) {
  kelp_config::Config c;
  c.settings = std::move(settings);
  c.user_rules = rules;
  c.rules = std::move(rules);
  return c;
}

struct CoreFixture {
  kelp_testing::TempDir dir;
  kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  std::int64_t now = 20'000LL * 86'400'000 + 5'000;
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();

  // Settings whose upstream clients cannot be built: an extra root certificate file that is not
  // there. The error reads "{path}: No such file or directory".
  kelp_config::Settings unbuildable_clients() const {
    kelp_config::Settings s = settings();
    s.network.extra_ca_file = dir / "missing.pem";
    return s;
  }
  std::string unbuildable_clients_error() const { return (dir / "missing.pem").string() + ": No such file or directory"; }

  // The vault's key in the data directory's key file.
  static kelp_config::Settings settings() {
    kelp_config::Settings s;
    s.vault.key_storage = kelp_config::KeyStorage::file;
    return s;
  }

  CoreOptions options() {
    CoreOptions o;
    o.clock = [this] { return now; };
    o.activity.clock = o.clock;
    o.activity.retry_pause = std::chrono::milliseconds(1);
    o.processes = processes;
    return o;
  }

  std::shared_ptr<Core> start(kelp_config::Settings s = settings(), std::optional<CoreOptions> o = std::nullopt) {
    auto core = Core::start(paths, config_of(std::move(s)), o ? std::move(*o) : options());
    if (!core) {
      ADD_FAILURE() << core.error().message();
      return nullptr;
    }
    return *core;
  }
};

}  // namespace kelp_proxy::test_support
