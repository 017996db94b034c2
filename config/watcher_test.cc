#include "config/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

// Waits are generous so that a busy machine only makes a test slower, never wrong; only the
// negative checks ("nothing happens") wait their full time.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr auto kNothingWindow = milliseconds(1500);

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
  void start(Plan p, Options options = {}) {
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

// One burst of saves is one reload, which comes a full quiet period after the last save. The
// check only counts when the test itself kept its 100 ms pace; a stalled machine retries.
TEST(WatcherBurst, ThreeWritesCloseTogetherGiveOneReload) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    TempDir root;
    ReloadLog log;
    auto w = Watcher::start(Plan{root.path(), root / "policy.yaml", {"config.yaml"}}, log.reload());
    ASSERT_TRUE(w) << w.error();

    Clock::time_point last_write;
    milliseconds longest_gap{0};
    for (int i = 0; i < 3; ++i) {
      if (i) std::this_thread::sleep_for(milliseconds(100));
      auto now = Clock::now();
      if (i) longest_gap = std::max(longest_gap, std::chrono::duration_cast<milliseconds>(now - last_write));
      last_write = now;
      write_file(root / "config.yaml", "version: 1\n# " + std::to_string(i) + "\n");
    }
    ASSERT_TRUE(log.wait_for(1));
    std::this_thread::sleep_for(kNothingWindow);
    if (log.count() != 1 && longest_gap > milliseconds(250)) continue;  // the pace was lost
    EXPECT_EQ(log.count(), 1u) << "longest gap between writes: " << longest_gap.count() << " ms";
    EXPECT_GE(log.at(0) - last_write, milliseconds(300));
    return;
  }
  GTEST_SKIP() << "the machine was too busy to keep 100 ms between writes";
}

TEST_F(WatcherTest, ChangesThatKeepComingPostponeTheReload) {
  start(plan(), Options{milliseconds(600)});
  Clock::time_point last_write;
  for (int i = 0; i < 5; ++i) {
    if (i) std::this_thread::sleep_for(milliseconds(100));
    last_write = Clock::now();
    write_file(config_dir_ / "rules.yaml", std::to_string(i));
  }
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_GE(log_.at(0) - last_write, milliseconds(600));
}

TEST_F(WatcherTest, OtherFilesOfTheDirectoryGiveNone) {
  start(plan());
  write_file(config_dir_ / "config.yaml.tmp", "version: 1\n");
  write_file(config_dir_ / "notes.txt", "x");
  fs::create_directory(config_dir_ / "rules.yaml.d");
  write_file(config_dir_ / "rules.yaml.d" / "rules.yaml", "x");  // not a direct entry
  std::this_thread::sleep_for(kNothingWindow);
  EXPECT_EQ(log_.count(), 0u);

  fs::rename(config_dir_ / "config.yaml.tmp", config_dir_ / "config.yaml");  // the atomic save
  EXPECT_TRUE(log_.wait_for(1));
  std::this_thread::sleep_for(kNothingWindow);
  EXPECT_EQ(log_.count(), 1u);
}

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

TEST_F(WatcherTest, PolicyDirectoryMadeAfterStartIsNotWatched) {
  auto p = plan();
  p.policy_file = root_ / "later" / "policy.yaml";
  start(p);
  fs::create_directory(root_ / "later");
  write_file(p.policy_file, "version: 0\n");
  std::this_thread::sleep_for(kNothingWindow);
  EXPECT_EQ(log_.count(), 0u);

  write_file(config_dir_ / "policy.yaml", "version: 0\n");  // still watching the rest
  EXPECT_TRUE(log_.wait_for(1));
}

TEST_F(WatcherTest, PolicyFileInTheConfigurationDirectory) {
  auto p = plan();
  p.policy_file = config_dir_ / "policy.yaml";
  start(p);
  write_file(p.policy_file, "version: 0\n");
  EXPECT_TRUE(log_.wait_for(1));
  std::this_thread::sleep_for(kNothingWindow);
  EXPECT_EQ(log_.count(), 1u);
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

}  // namespace
}  // namespace kelp_config::watch
