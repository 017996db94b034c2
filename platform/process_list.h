#pragma once
// The running processes, as far as this user may see them: what the desktop-app check needs to
// tell whether a chat app runs, and whether it runs through Kelp.
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace kelp_platform {

struct ProcessInfo {
  int pid = 0;
  std::string name;                      // the kernel's short name (at most 15 bytes)
  std::optional<unsigned> uid;           // its real user id; none when it cannot be read
  std::filesystem::path executable;      // empty when it cannot be read (another user's process)
  std::vector<std::string> arguments;    // argv, argv[0] first; empty when unreadable
  // "NAME=value"; filled only by environment() (or by a test's list), since a process's
  // environment may hold secrets and is read only for the few processes that need it
  std::vector<std::string> environment;
};

// The real user id of a /proc status file's "Uid:" line (real, effective, saved, file system).
std::optional<unsigned> status_uid(std::string_view status);

// The NUL-separated strings of a /proc cmdline or environ file (the last NUL ends the last one).
std::vector<std::string> split_nul(std::string_view s);

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every process; one that ends while it is read is left out or listed with what was read.
  // Fails only when the list itself cannot be read.
  virtual kelp::expected<std::vector<ProcessInfo>, std::string> list() = 0;
  // The processes whose short name or executable's file name is one of `names`, the others left
  // unread: what a search for one program's processes needs, at a fraction of list()'s cost. The
  // default filters list().
  virtual kelp::expected<std::vector<ProcessInfo>, std::string> list_named(std::span<const std::string_view> names);
  // The process's environment; empty when it cannot be read (another user's process, or gone).
  // The default answers what list() gave.
  virtual std::vector<std::string> environment(const ProcessInfo& p) { return p.environment; }
};

// Linux: the numbered folders of /proc (or of `root`, for tests): comm, exe, the Uid line of
// status and cmdline for the list, environ on demand.
class ProcFsProcessList final : public ProcessList {
 public:
  explicit ProcFsProcessList(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
  kelp::expected<std::vector<ProcessInfo>, std::string> list() override;
  kelp::expected<std::vector<ProcessInfo>, std::string> list_named(std::span<const std::string_view> names) override;
  std::vector<std::string> environment(const ProcessInfo& p) override;

 private:
  kelp::expected<std::vector<ProcessInfo>, std::string> scan(std::span<const std::string_view> names, bool only_named);
  std::filesystem::path root_;
};

}  // namespace kelp_platform
