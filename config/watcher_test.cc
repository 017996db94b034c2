#include "config/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "config/config_sink.h"
#include "testing/temp_dir.h"

namespace kelp_config::watch {
namespace {

namespace fs = std::filesystem;
using kelp_platform::FileChange;
using kelp_platform::FileEvent;
using kelp_testing::TempDir;
using kelp_testing::write_file;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits are generous so that a busy machine only makes a test slower, never wrong. No test waits
// to see that nothing happens: the quiet period is tested on a scripted clock (reload_loop_test),
// and what does not count is seen before a change that does, in the order the notifier reports.
constexpr auto kPatience = std::chrono::seconds(10);
// Tests that are not about the quiet period keep it short.
constexpr Options kBrief{milliseconds(20)};

class ReloadLog {
 public:
  std::function<void()> reload() {
    return [this] {
      std::lock_guard lock(mu_);
      times_.push_back(Clock::now());
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return times_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  Clock::time_point at(std::size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

TEST(WatchedDirectories, DecidedAtStart) {
  TempDir root;
  const fs::path config = root / "config";
  const fs::path policy = root / "policy";
  fs::create_directories(policy);
  struct Case {
    const char* what;
    Plan plan;
    std::vector<fs::path> dirs;
  };
  const Case cases[] = {
      {"both directories", {config, policy / "policy.yaml", {}}, {config, policy}},
      {"a policy directory missing at start is not watched, even if made later",
       {config, root / "later" / "policy.yaml", {}}, {config}},
      {"the policy file in the configuration directory: watched once", {config, config / "policy.yaml", {}}, {config}},
      {"the same directory written otherwise", {config, config / "." / "policy.yaml", {}}, {config}},
      {"a missing configuration directory is created", {root / "new" / "nested", policy / "p.yaml", {}},
       {root / "new" / "nested", policy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(watched_directories(c.plan), c.dirs);
    EXPECT_TRUE(fs::is_directory(c.plan.config_dir));
  }
}

// What a real notifier reports for the files of a watched directory, and which of it counts. The
// notifier reports in order, so what came before a counted change to another file shows that it
// did not count, without waiting for nothing.
TEST(WatchCounts, RealNotificationsOfOtherFilesDoNotCount) {
  TempDir root;
  const std::vector<std::string> names = {"config.yaml", "rules.yaml", "policy.yaml"};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fs::path> counted;  // the first path of every counted notification
  auto notifier = kelp_platform::make_file_watcher([&](const kelp::expected<FileEvent, std::string>& ev) {
    if (!ev || !counts(*ev, names)) return;
    std::lock_guard lock(mu);
    counted.push_back(ev->paths.empty() ? fs::path() : ev->paths.front().filename());
    cv.notify_all();
  });
  ASSERT_TRUE(notifier) << notifier.error();
  ASSERT_TRUE((*notifier)->watch(root.path()));
  auto counted_until = [&](const fs::path& marker) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return !counted.empty() && counted.back() == marker; });
    return std::exchange(counted, {});
  };

  // Markers are directories made under a watched name: one notification each.
  write_file(root / "config.yaml.tmp", "version: 1\n");
  write_file(root / "notes.txt", "x");
  fs::create_directory(root / "rules.yaml.d");
  write_file(root / "rules.yaml.d" / "rules.yaml", "x");  // not a direct entry
  fs::create_directory(root / "rules.yaml");
  EXPECT_EQ(counted_until("rules.yaml"), std::vector<fs::path>{"rules.yaml"});

  fs::rename(root / "config.yaml.tmp", root / "config.yaml");  // the atomic save: one counted change
  fs::create_directory(root / "policy.yaml");
  EXPECT_EQ(counted_until("policy.yaml"), (std::vector<fs::path>{"config.yaml", "policy.yaml"}));
}

TEST(WatchCounts, OnlyWatchedNamesAndNoReads) {
  const std::vector<std::string> names = {"config.yaml", "rules.yaml", "policy.yaml"};
  struct Case {
    const char* what;
    FileChange change;
    std::vector<fs::path> paths;
    bool counts;
  };
  const Case cases[] = {
      {"a write of config.yaml", FileChange::CloseWrite, {"/c/config.yaml"}, true},
      {"the rename over it", FileChange::MovedTo, {"/c/config.yaml"}, true},
      {"the temporary file alone", FileChange::MovedFrom, {"/c/config.yaml.tmp"}, false},
      {"a deletion", FileChange::Remove, {"/c/rules.yaml"}, true},
      {"an attribute change", FileChange::Attributes, {"/c/rules.yaml"}, true},
      {"a read", FileChange::Access, {"/c/config.yaml"}, false},
      {"any directory counts", FileChange::Create, {"/elsewhere/policy.yaml"}, true},
      {"another file", FileChange::Modify, {"/c/notes.txt"}, false},
      {"names compare exactly", FileChange::Modify, {"/c/Config.yaml"}, false},
      {"a path without a file name", FileChange::Remove, {"/c/"}, false},
      {"the first watched name decides", FileChange::Access,
       {"/c/x", "/c/config.yaml", "/c/rules.yaml"}, false},
      {"a later path can match", FileChange::Modify, {"/c/x", "/c/rules.yaml"}, true},
      {"lost notifications", FileChange::Overflow, {}, true},
      {"no path at all", FileChange::Modify, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(counts(FileEvent{c.change, c.paths}, names), c.counts);
  }
}

class WatcherTest : public ::testing::Test {
 protected:
  Plan plan() const {
    return Plan{config_dir_, policy_dir_ / "policy.yaml", {"config.yaml", "rules.yaml", "policy.yaml"}};
  }
  void start(Plan p, Options options = kBrief) {
    auto w = Watcher::start(p, log_.reload(), options);
    ASSERT_TRUE(w) << w.error();
    watcher_.emplace(std::move(*w));
  }
  void SetUp() override {
    fs::create_directories(config_dir_);
    fs::create_directories(policy_dir_);
  }

  TempDir root_;
  fs::path config_dir_ = root_ / "config";
  fs::path policy_dir_ = root_ / "policy";
  ReloadLog log_;
  std::optional<Watcher> watcher_;  // declared last: stops before the log goes
};

TEST_F(WatcherTest, WatchedNamesCountInBothDirectories) {
  start(plan());
  struct Case {
    fs::path file;
  };
  const Case cases[] = {
      {policy_dir_ / "policy.yaml"},
      {policy_dir_ / "rules.yaml"},  // the name counts, whatever the directory
      {config_dir_ / "policy.yaml"},
      {config_dir_ / "config.yaml"},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(c.file, "x");
    EXPECT_TRUE(log_.wait_for(++expected));
    fs::remove(c.file);
    EXPECT_TRUE(log_.wait_for(++expected));  // a deletion counts too
  }
}

TEST_F(WatcherTest, MissingConfigurationDirectoryIsCreatedAndWatched) {
  auto p = plan();
  p.config_dir = root_ / "new" / "nested" / "config";
  start(p);
  ASSERT_TRUE(fs::is_directory(p.config_dir));
  write_file(p.config_dir / "config.yaml", "version: 1\n");
  EXPECT_TRUE(log_.wait_for(1));
}

TEST_F(WatcherTest, ConfigurationDirectoryThatCannotBeWatchedFailsTheSetUp) {
  write_file(root_ / "plain", "not a directory");
  auto p = plan();
  p.config_dir = root_ / "plain";
  auto w = Watcher::start(p, log_.reload());
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("plain"), std::string::npos) << w.error();
}

TEST_F(WatcherTest, StoppingLetsAReloadInProgressFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, finished = false;
  auto w = Watcher::start(plan(), [&] {
    {
      std::lock_guard lock(mu);
      started = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(milliseconds(300));
    std::lock_guard lock(mu);
    finished = true;
  });
  ASSERT_TRUE(w) << w.error();
  write_file(config_dir_ / "config.yaml", "x");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return started; }));
  }
  { auto gone = std::move(*w); }
  std::lock_guard lock(mu);
  EXPECT_TRUE(finished);
}

// Stands in for the proxy core: keeps the running configuration, refuses rules that do not
// compile, and shows the last error until a configuration is applied.
class FakeCore : public ConfigSink {
 public:
  explicit FakeCore(Config start) : current_(std::make_shared<const Config>(std::move(start))) {}

  kelp::expected<void, std::string> apply(std::shared_ptr<const Config> config) override {
    std::lock_guard lock(mu_);
    ++applies_;
    cv_.notify_all();
    if (*config == *current_ && !error_) return {};
    if (auto compiled = config->compile_rules_with(nullptr); !compiled) {
      error_ = compiled.error().message();
      return kelp::make_unexpected(*error_);
    }
    current_ = std::move(config);
    error_.reset();
    return {};
  }
  void config_load_failed(const std::string& error) override {
    std::lock_guard lock(mu_);
    error_ = error;
    cv_.notify_all();
  }
  // What the shell does with the app section of an applied configuration.
  void app_settings_applied(const AppSettings&) {
    std::lock_guard lock(mu_);
    ++app_applied_;
    cv_.notify_all();
  }

  struct State {
    std::shared_ptr<const Config> current;
    std::optional<std::string> error;
    int applies;
    int app_applied;
  };
  bool wait_until(const std::function<bool(const State&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return done(State{current_, error_, applies_, app_applied_}); });
  }
  State state() {
    std::lock_guard lock(mu_);
    return {current_, error_, applies_, app_applied_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Config> current_;
  std::optional<std::string> error_;
  int applies_ = 0;
  int app_applied_ = 0;
};

std::vector<std::string> terms(const Config& c) {
  std::vector<std::string> out;
  for (const auto& e : c.rules.dictionary) out.push_back(e.term);
  return out;
}

// Saves as editors and the settings window do: a temporary file renamed over the target, so no
// reload can see a half-written file.
void save(const fs::path& file, std::string_view text) {
  fs::path tmp = file;
  tmp += ".tmp";
  write_file(tmp, text);
  fs::rename(tmp, file);
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(paths_.config_dir);
    fs::create_directories(paths_.policy_file.parent_path());
  }
  // Starts the core from a first load, as the system does, then the watcher.
  void spawn() {
    auto first = load(paths_);
    ASSERT_TRUE(first) << first.error().message();
    core_ = std::make_shared<FakeCore>(std::move(*first));
    auto w = Watcher::spawn(
        paths_, apply_to(core_, [core = core_](const AppSettings& app) { core->app_settings_applied(app); }), kBrief);
    ASSERT_TRUE(w) << w.error();
    watcher_.emplace(std::move(*w));
  }

  TempDir root_;
  Paths paths_{root_ / "config", root_ / "data", root_ / "policy" / "policy.yaml"};
  std::shared_ptr<FakeCore> core_;
  std::optional<Watcher> watcher_;  // declared last: stops first
};

TEST_F(SpawnTest, ABrokenEditKeepsThePreviousConfigurationAndTheFixClearsTheError) {
  write_file(paths_.rules_file(), "dictionary: [{term: Acme, type: CLIENT}]\n");
  spawn();
  struct Case {
    const char* what;
    fs::path file;
    std::string error_start;
    std::string broken;
    std::string fixed;
    std::vector<std::string> terms_after_fix;
  };
  const Case cases[] = {
      {"rules that do not read", paths_.rules_file(), paths_.rules_file().string() + ": ", "dictionary: [{term: Beta, type: CLIENT}\n",
       "dictionary: [{term: Beta, type: CLIENT}]\n", {"Beta"}},
      {"rules that do not compile", paths_.rules_file(), "rules: invalid type name", "dictionary: [{term: Gamma, type: e-mail}]\n",
       "dictionary: [{term: Gamma, type: CLIENT}]\n", {"Gamma"}},
      {"settings out of range", paths_.settings_file(), paths_.settings_file().string() + ": ", "proxy:\n  port: 70000\n", "proxy:\n  port: 8790\n",
       {"Gamma"}},
      {"a policy that does not read", paths_.policy_file, paths_.policy_file.string() + ": ", "lock: [\n", "lock: {}\n", {"Gamma"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = core_->state().current;
    save(c.file, c.broken);
    ASSERT_TRUE(core_->wait_until([](const FakeCore::State& s) { return s.error.has_value(); }));
    auto broken = core_->state();
    EXPECT_TRUE(broken.error->starts_with(c.error_start)) << *broken.error;
    EXPECT_EQ(broken.current, before);  // the previous configuration keeps working

    save(c.file, c.fixed);
    ASSERT_TRUE(core_->wait_until([&](const FakeCore::State& s) {
      return !s.error && s.app_applied > broken.app_applied;  // the fix is applied, app settings too
    }));
    EXPECT_EQ(terms(*core_->state().current), c.terms_after_fix);
  }
  EXPECT_EQ(core_->state().current->settings.proxy.port, 8790);
}

TEST_F(SpawnTest, TheExtraRulesFileIsWatchedByItsName) {
  const fs::path extra = paths_.policy_file.parent_path() / "team-rules.yaml";
  write_file(extra, "dictionary: [{term: Acme, type: CLIENT}]\n");
  write_file(paths_.policy_file, "extra_rules: " + extra.string() + "\n");
  spawn();
  ASSERT_EQ(terms(*core_->state().current), std::vector<std::string>{"Acme"});
  save(extra, "dictionary: [{term: Acme, type: CLIENT}, {term: Beta, type: CLIENT}]\n");
  EXPECT_TRUE(core_->wait_until([](const FakeCore::State& s) {
    return terms(*s.current) == std::vector<std::string>{"Acme", "Beta"};
  }));
}

TEST_F(SpawnTest, AMissingConfigurationDirectoryIsCreatedAndWatched) {
  paths_.config_dir = root_ / "fresh" / "kelp";
  spawn();
  ASSERT_TRUE(fs::is_directory(paths_.config_dir));
  save(paths_.settings_file(), "behavior:\n  mode: audit\n");
  EXPECT_TRUE(core_->wait_until(
      [](const FakeCore::State& s) { return s.current->settings.behavior.mode == Mode::audit; }));
}

}  // namespace
}  // namespace kelp_config::watch
