#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace kelp_platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// This process's environment with `extra` laid over it (a later NAME= replaces an earlier one).
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& add : extra) {
    const std::size_t eq = add.find('=');
    const std::string_view name(add.data(), eq == std::string::npos ? add.size() : eq + 1);
    std::erase_if(env, [&](const std::string& have) { return std::string_view(have).starts_with(name); });
    env.push_back(add);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Actions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Actions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the program with the prepared actions; the child's signal mask and dispositions are
// reset so that a program started from a thread that blocks signals still obeys SIGTERM.
kelp::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv_in,
                                             const std::vector<std::string>& extra_env, Actions& a, short flags) {
  if (argv_in.empty() || argv_in.front().empty()) return kelp::make_unexpected(std::make_error_code(std::errc::invalid_argument));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setflags(&a.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  // After the streams are in place: whatever else is open, flagged close-on-exec or not, stays here.
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
  std::vector<std::string> args = argv_in;
  std::vector<std::string> env = merged_environment(extra_env);
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &a.actions, &a.attr, argp.data(), envp.data());
  if (rc != 0) return kelp::make_unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

kelp::expected<CommandResult, std::error_code> run_command(const std::vector<std::string>& argv,
                                                           const std::vector<std::string>& extra_env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return kelp::make_unexpected(last_error());
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return kelp::make_unexpected(last_error());
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  Actions a;
  posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&a.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&a.actions, err_w.fd, 2);
  auto pid = spawn(argv, extra_env, a, 0);
  if (!pid) return kelp::make_unexpected(pid.error());
  out_w.reset();
  err_w.reset();

  CommandResult r;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  r.exit_status = wait_status(*pid);
  return r;
}

kelp::expected<int, std::error_code> start_detached(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& extra_env) {
  Actions a;
  posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
  auto pid = spawn(argv, extra_env, a, POSIX_SPAWN_SETSID);
  if (!pid) return kelp::make_unexpected(pid.error());
  std::thread([p = *pid] { wait_status(p); }).detach();
  return static_cast<int>(*pid);
}

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

}  // namespace kelp_platform
