#pragma once
// The configuration watcher's reload thread: it waits for a change, then for the writes to settle
// (a full quiet period without a further change; every change restarts it), then reloads once.
// Changes that come during a reload are met by one more reload after their own quiet period.
#include <chrono>
#include <functional>

namespace kelp_config::watch {

// What the reload thread waits on: the changes the notifier reports. Changes are not counted:
// one or many waiting mean the same.
class Changes {
 public:
  virtual ~Changes() = default;
  // Waits for a change; false once no more can come and none is waiting.
  virtual bool wait() = 0;
  enum class Quiet { settled, change, closed };
  // Waits at most `quiet` for a further change: settled when none came, closed when no more can
  // come.
  virtual Quiet wait_quiet(std::chrono::milliseconds quiet) = 0;
};

// Runs until `changes` closes, calling `reload` once per settled burst. A close during a quiet
// period still lets that burst's reload run.
void reload_loop(Changes& changes, const std::function<void()>& reload, std::chrono::milliseconds quiet);

}  // namespace kelp_config::watch
