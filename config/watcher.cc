#include "config/watcher.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "config/config.h"
#include "platform/dirs.h"
#include "config/settings.h"

namespace kelp_config::watch {

namespace fs = std::filesystem;
using kelp_platform::FileChange;
using kelp_platform::FileEvent;

bool counts(const FileEvent& event, const std::vector<std::string>& names) {
  if (event.change == FileChange::Overflow) return true;
  for (const auto& path : event.paths) {
    if (!path.has_filename()) continue;
    const fs::path name = path.filename();
    for (const auto& watched : names)
      if (name.native() == watched) return event.change != FileChange::Access;
  }
  return false;
}

std::vector<fs::path> watched_directories(const Plan& plan) {
  (void)kelp_platform::make_private_dirs(plan.config_dir);  // a failure shows when watching it
  std::vector<fs::path> dirs{plan.config_dir};
  const fs::path policy_dir = plan.policy_file.parent_path();
  std::error_code ec;
  if (!policy_dir.empty() && fs::is_directory(policy_dir, ec) && !same_path(policy_dir, plan.config_dir))
    dirs.push_back(policy_dir);
  return dirs;
}

namespace detail {

// Empty messages from the notifier's thread to the reload thread. Closed when the notifier, which
// holds the sending end, is gone.
class Channel final : public Changes {
 public:
  void send() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  bool wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ || closed_; });
    return std::exchange(pending_, false);
  }
  Quiet wait_quiet(std::chrono::milliseconds quiet) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, quiet, [&] { return pending_ || closed_; })) return Quiet::settled;
    if (std::exchange(pending_, false)) return Quiet::change;
    return Quiet::closed;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace detail

namespace {

using detail::Channel;

// The sending end; the channel closes when the last copy of the handler holding it goes.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { channel_->close(); }
  void send() { channel_->send(); }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace

kelp::expected<Watcher, std::string> Watcher::start(const Plan& plan,
                                                   std::function<void()> reload,
                                                   Options options) {
  auto channel = std::make_shared<Channel>();
  auto sender = std::make_shared<Sender>(channel);
  auto handler = [sender, names = plan.names](const kelp::expected<FileEvent, std::string>& ev) {
    // Errors after the set-up have nobody to go to: the next change is picked up all the same.
    if (ev && counts(*ev, names)) sender->send();
  };
  sender.reset();
  auto notifier = kelp_platform::make_file_watcher(std::move(handler));
  if (!notifier) return kelp::make_unexpected(notifier.error());

  for (const fs::path& dir : watched_directories(plan))
    if (auto w = (*notifier)->watch(dir); !w) return kelp::make_unexpected(w.error());

  Watcher watcher;
  watcher.notifier_ = std::move(*notifier);
  try {
    watcher.thread_ = std::thread([channel, reload = std::move(reload), quiet = options.quiet] {
      ::pthread_setname_np(::pthread_self(), "config-watch");
      reload_loop(*channel, reload, quiet);
    });
  } catch (const std::system_error& e) {
    return kelp::make_unexpected(std::string("spawn config watcher thread: ") + e.what());
  }
  return watcher;
}

kelp::expected<Watcher, std::string> Watcher::spawn(const Paths& paths, Reaction reaction, Options options) {
  std::vector<fs::path> files = {paths.settings_file(), paths.rules_file(), paths.policy_file};
  // The first load only tells whether there is an extra rules file to watch.
  if (auto first = load(paths); first && first->policy && first->policy->extra_rules)
    files.push_back(*first->policy->extra_rules);
  Plan plan{paths.config_dir, paths.policy_file, {}};
  for (const auto& f : files)
    if (f.has_filename()) plan.names.push_back(f.filename().native());
  return start(plan, [paths, reaction = std::move(reaction)] { reaction(load(paths)); }, options);
}

Watcher::~Watcher() {
  notifier_.reset();  // drops the sending end, which closes the channel
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelp_config::watch
