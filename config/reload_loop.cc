#include "config/reload_loop.h"

namespace kelp_config::watch {

void reload_loop(Changes& changes, const std::function<void()>& reload, std::chrono::milliseconds quiet) {
  while (changes.wait()) {
    // Every further change restarts the full quiet period; a close still lets this reload run.
    while (changes.wait_quiet(quiet) == Changes::Quiet::change) {
    }
    reload();
  }
}

}  // namespace kelp_config::watch
