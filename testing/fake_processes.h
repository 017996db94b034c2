#pragma once
// A process list in memory for tests, and a process record as /proc would show it.
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process_list.h"

namespace kelp_testing {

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

// A process of this user running `exe` with `args` after it (argv[0] is the executable's path).
inline kelp_platform::ProcessInfo process(std::string exe, std::vector<std::string> args = {}) {
  kelp_platform::ProcessInfo p;
  p.executable = exe;
  p.arguments = std::move(args);
  p.arguments.insert(p.arguments.begin(), exe);
  p.name = p.executable.filename().string().substr(0, 15);
  p.uid = ::getuid();
  return p;
}

}  // namespace kelp_testing
