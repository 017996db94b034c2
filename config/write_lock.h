#pragma once
// The one lock that every writer of Kelp's configuration files and of the local certificate
// authority holds while it reads, changes and writes them: the administration service for each
// settings or rules change and each certificate set-up or removal, kelp-headless's cert and open
// commands for the whole command, and the first start's configuration. Without it two writers,
// one in the running app and one on the command line, could each write what it read before the
// other's change, or pair one set-up's certificate with another's key.
//
// A lock file in the configuration folder: processes wait for each other, and so do threads of one
// process (each holder opens the file anew). Not re-entrant: a thread that holds it must not ask
// for it again.
#include <memory>
#include <system_error>

#include "config/paths.h"
#include "platform/expected.h"
#include "platform/folder_lock.h"

namespace kelp_config {

inline constexpr const char* kWriteLockName = "write.lock";

using WriteLock = std::unique_ptr<kelp_platform::FolderLock>;

// Waits while another holder keeps the lock. Fails only when the lock file cannot be made or
// opened (the configuration folder is made, private, when missing).
[[nodiscard]] kelp::expected<WriteLock, std::error_code> hold_write_lock(const Paths& paths);

}  // namespace kelp_config
