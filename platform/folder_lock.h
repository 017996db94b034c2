#pragma once
// Advisory locks on a folder, held through a lock file inside it: one process at a time uses a
// data folder, and one process at a time does a folder's one-time set-up.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/expected.h"

namespace kelp_platform {

class FolderLock {
 public:
  // The folder's lock, taken without waiting; held while any copy of the pointer lives. Within
  // one process the lock is shared: a second call for the same folder (however it is spelt)
  // gets the lock this process already holds, so opening a folder twice in one process stays
  // possible. Another process holding it: resource_unavailable_try_again. The folder is created
  // (mode 0700) when missing; the lock file is `name` inside it.
  [[nodiscard]] static kelp::expected<std::shared_ptr<FolderLock>, std::error_code> try_hold(
      const std::filesystem::path& folder, const std::string& name);
  // The lock file `name` in the folder, waited for as long as another holder keeps it; not
  // shared, so two holders in one process also wait for each other (not within one thread).
  [[nodiscard]] static kelp::expected<std::unique_ptr<FolderLock>, std::error_code> wait_for(
      const std::filesystem::path& folder, const std::string& name);

  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kelp_platform
