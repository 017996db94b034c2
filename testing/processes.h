#pragma once
// Test helpers for what only shows across threads or processes: a call that may hang on a named
// pipe, and a child process to kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace kelp_testing {

// Runs `fn` on a thread of its own and answers whether it returned within `limit`. When it did
// not, each of `pipes` is opened for writing and closed again, which lets go a reader stuck
// opening one, so that a test of a hang fails instead of hanging.
inline bool returns_in_time(const std::function<void()>& fn, const std::vector<std::filesystem::path>& pipes,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    fn();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& p : pipes) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  worker.join();
  return in_time;
}

// Runs `fn` in a child process made by fork (the test's threads do not follow it) and returns
// the child's id; the child ends with status 0 when `fn` returns.
inline pid_t fork_child(const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  return pid;
}

// Waits for the child; its wait status.
inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `fn` in a child process, kills it with SIGKILL after `delay` and returns all it wrote to
// the pipe it was given (`out`) before the kill. With `after_first_line` the delay starts once
// the child wrote its first line (when it is ready, however slow the machine). None when the
// child ended on its own, which means it failed: `fn` never returns in a kill test.
inline std::optional<std::string> output_until_killed(const std::function<void(int out)>& fn,
                                                      std::chrono::microseconds delay, bool after_first_line = false) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork_child([&] {
    ::close(fds[0]);
    fn(fds[1]);
  });
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  auto read_some = [&] {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  if (after_first_line) {
    while (out.find('\n') == std::string::npos && read_some()) {
    }
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  const int status = wait_child(pid);
  while (read_some()) {
  }
  ::close(fds[0]);
  if (!WIFSIGNALED(status)) return std::nullopt;
  return out;
}

// Writes a whole line to `fd` in one call (a pipe takes it whole), or ends the process.
inline void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(9);
}

}  // namespace kelp_testing
