#pragma once
// Picks up outside edits of the configuration files while the system runs. The directories of
// config.yaml, rules.yaml and the policy file are watched; a change to a file with one of the
// watched names wakes the "config-watch" thread, which waits until the writes settle (300 ms
// without a further change), loads the configuration anew and hands the result on.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_sink.h"
#include "config/paths.h"
#include "config/reload_loop.h"
#include "platform/expected.h"
#include "platform/file_watch.h"

namespace kelp_config::watch {

// What the set-up fixes at start: the directories and the file names that count. The set is not
// revised later: a policy directory created after start is picked up by the next start.
struct Plan {
  std::filesystem::path config_dir;              // created when missing, then watched
  std::filesystem::path policy_file;             // its directory is watched when it exists
  std::vector<std::string> names;                // file names (raw bytes) whose changes count
};

struct Options {
  // How long the writes must have settled before a reload. One save makes several notifications
  // (a temporary file, its rename over the target); they collapse into one reload.
  std::chrono::milliseconds quiet{300};
};

// Whether one notification asks for a reload: the first path whose file name is one of `names`
// decides, and counts unless it is a read. The directory part is not compared. Lost
// notifications (a notifier queue overflow) count, since a watched file may be among them.
bool counts(const kelp_platform::FileEvent& event, const std::vector<std::string>& names);

// The directories a plan watches, decided once at start: the configuration directory (created
// here when missing) and the policy file's directory when it exists and is another one.
std::vector<std::filesystem::path> watched_directories(const Plan& plan);

namespace detail {
class Channel;
}

class Watcher {
 public:
  // Watches config.yaml, rules.yaml, the policy file and the policy's extra rules file (when a
  // first load finds one) and hands every settled reload to `reaction`. The configuration
  // directory is created when missing; the policy's directory is watched when it exists.
  [[nodiscard]] static kelp::expected<Watcher, std::string> spawn(const Paths& paths, Reaction reaction,
                                                                  Options options = {});

  // Sets up watching per `plan` and starts the "config-watch" thread, which calls `reload` once
  // per settled burst of changes, one call at a time. Errors are the notifier's, or the failure
  // to start the thread ("spawn config watcher thread: ...").
  [[nodiscard]] static kelp::expected<Watcher, std::string> start(const Plan& plan, std::function<void()> reload,
                                                                  Options options = {});

  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&&) = delete;
  // Stops the notifier, which ends the thread; a reload in progress (or one already due) is let
  // finish first, so nothing the reload uses is touched after this returns.
  ~Watcher();

 private:
  Watcher() = default;
  std::unique_ptr<kelp_platform::FileWatcher> notifier_;
  std::thread thread_;
};

}  // namespace kelp_config::watch
