#pragma once
// One desktop app per user: the first start holds an exclusive lock on a file and listens on a
// UNIX socket beside it; a later start finds the lock taken, asks the first through the socket
// to show its window, and ends. The folder is $XDG_RUNTIME_DIR (private to the user), else the
// data directory.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/expected.h"

namespace kelp_app {

class SingleInstance {
 public:
  // The first instance: the lock is held and `on_show` is called (on a thread of its own) for
  // every later start, until this object goes.
  static kelp::expected<std::unique_ptr<SingleInstance>, std::string> claim(const std::filesystem::path& dir,
                                                                            std::function<void()> on_show);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether another instance holds the lock.
  static bool taken(const std::filesystem::path& dir);
  // Asks the instance holding the lock to show its window; true once it has said so. Waits up
  // to `patience` for it to listen (it may be starting).
  static bool ask_to_show(const std::filesystem::path& dir, std::chrono::milliseconds patience);

  // The folder from the environment: $XDG_RUNTIME_DIR when set, else `fallback`.
  static std::filesystem::path folder(const std::filesystem::path& fallback);

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket, std::function<void()> on_show);
  void serve();

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_;
  std::function<void()> on_show_;
  std::thread thread_;
};

}  // namespace kelp_app
