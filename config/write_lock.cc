#include "config/write_lock.h"

namespace kelp_config {

kelp::expected<WriteLock, std::error_code> hold_write_lock(const Paths& paths) {
  return kelp_platform::FolderLock::wait_for(paths.config_dir, kWriteLockName);
}

}  // namespace kelp_config
