#pragma once
// File-change notification for directories (inotify on Linux). One notifier owns one thread that
// reads the kernel's events and hands each to the handler given at creation; the handler runs on
// that thread and must not block. Watching is non-recursive: only a directory's direct entries.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace kelp_platform {

// What happened to an entry of a watched directory (or to the directory itself).
enum class FileChange {
  Create,      // an entry was created (also a hard link or a new directory)
  Modify,      // its content was written
  CloseWrite,  // a file opened for writing was closed
  MovedFrom,   // renamed away from the path
  MovedTo,     // renamed onto the path (the end of an atomic save)
  Remove,      // deleted; also the watched directory itself deleted or moved away
  Attributes,  // permissions, owner, times or link count changed
  Access,      // read or opened without writing (not reported by the inotify notifier)
  Overflow,    // the kernel dropped events: anything may have changed; no path
};

std::string_view message(FileChange change);

struct FileEvent {
  FileChange change;
  std::vector<std::filesystem::path> paths;  // the entry's path under its watched directory
};

// The handler gets each event, or the text of a reading failure.
using FileEventHandler = std::function<void(const kelp::expected<FileEvent, std::string>&)>;

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;  // stops the thread, then releases the handler

  // Adds a directory, non-recursively. Watching the same directory twice is harmless.
  [[nodiscard]] virtual kelp::expected<void, std::string> watch(const std::filesystem::path& dir) = 0;
};

// Starts a notifier whose thread hands every event to `handler`. Errors are the system's text.
[[nodiscard]] kelp::expected<std::unique_ptr<FileWatcher>, std::string> make_file_watcher(FileEventHandler handler);

}  // namespace kelp_platform
