#include "platform/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "testing/temp_dir.h"

namespace kelp_platform {
namespace {

namespace fs = std::filesystem;
using kelp_testing::TempDir;
using kelp_testing::write_file;

// Collects events from the notifier's thread; waits are generous for busy machines, and only a
// missing event makes a test wait that long.
class Recorder {
 public:
  FileEventHandler handler() {
    return [this](const kelp::expected<FileEvent, std::string>& ev) {
      std::lock_guard lock(mu_);
      if (ev) events_.push_back(*ev);
      else errors_.push_back(ev.error());
      cv_.notify_all();
    };
  }

  // Waits until an event of `change` for `path` arrived; returns the events seen before it.
  bool wait_for(FileChange change, const fs::path& path, std::vector<FileEvent>* before = nullptr) {
    std::unique_lock lock(mu_);
    std::size_t at = 0;
    bool found = cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (; at < events_.size(); ++at)
        if (events_[at].change == change && events_[at].paths == std::vector<fs::path>{path})
          return true;
      return false;
    });
    if (found && before) before->assign(events_.begin(), events_.begin() + at);
    return found;
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileEvent> events_;
  std::vector<std::string> errors_;
};

bool mentions(const std::vector<FileEvent>& events, const fs::path& path) {
  for (const auto& e : events)
    for (const auto& p : e.paths)
      if (p == path) return true;
  return false;
}

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = make_file_watcher(rec_.handler());
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
    ASSERT_TRUE(watcher_->watch(dir_.path()));
  }

  // Events are delivered in order, so once the marker's event is in, everything before it is.
  std::vector<FileEvent> events_until_marker() {
    auto marker = dir_ / "marker";
    write_file(marker, "m");
    std::vector<FileEvent> before;
    EXPECT_TRUE(rec_.wait_for(FileChange::CloseWrite, marker, &before));
    return before;
  }

  TempDir dir_;
  Recorder rec_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(FileWatchTest, ReportsEveryKindOfChangeWithItsPath) {
  auto file = dir_ / "config.yaml";
  auto tmp = dir_ / "config.yaml.tmp";

  write_file(file, "a: 1\n");
  EXPECT_TRUE(rec_.wait_for(FileChange::Create, file));
  EXPECT_TRUE(rec_.wait_for(FileChange::Modify, file));
  EXPECT_TRUE(rec_.wait_for(FileChange::CloseWrite, file));

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(rec_.wait_for(FileChange::Attributes, file));

  write_file(tmp, "a: 2\n");
  fs::rename(tmp, file);  // the atomic save
  EXPECT_TRUE(rec_.wait_for(FileChange::MovedFrom, tmp));
  EXPECT_TRUE(rec_.wait_for(FileChange::MovedTo, file));

  fs::remove(file);
  EXPECT_TRUE(rec_.wait_for(FileChange::Remove, file));
  EXPECT_TRUE(rec_.errors().empty());
}

TEST_F(FileWatchTest, ReadingAFileReportsNothing) {
  auto file = dir_ / "rules.yaml";
  write_file(file, "version: 1\n");
  ASSERT_TRUE(rec_.wait_for(FileChange::CloseWrite, file));
  auto seen_before = events_until_marker().size();

  EXPECT_EQ(kelp_testing::read_file(file), "version: 1\n");
  auto events = events_until_marker();
  for (std::size_t i = seen_before; i < events.size(); ++i)
    EXPECT_NE(events[i].paths, std::vector<fs::path>{file})
        << "unexpected " << message(events[i].change);
}

TEST_F(FileWatchTest, SubdirectoriesAreNotWatched) {
  auto sub = dir_ / "sub";
  fs::create_directory(sub);
  EXPECT_TRUE(rec_.wait_for(FileChange::Create, sub));
  write_file(sub / "config.yaml", "x");
  EXPECT_FALSE(mentions(events_until_marker(), sub / "config.yaml"));
}

TEST_F(FileWatchTest, WatchesSeveralDirectoriesAndRepeatsHarmlessly) {
  TempDir other;
  ASSERT_TRUE(watcher_->watch(other.path()));
  ASSERT_TRUE(watcher_->watch(dir_.path()));
  write_file(other / "policy.yaml", "version: 0\n");
  EXPECT_TRUE(rec_.wait_for(FileChange::CloseWrite, other / "policy.yaml"));
  write_file(dir_ / "config.yaml", "");
  EXPECT_TRUE(rec_.wait_for(FileChange::CloseWrite, dir_ / "config.yaml"));
}

TEST_F(FileWatchTest, RemovingTheWatchedDirectoryIsReported) {
  TempDir outer;
  auto gone = outer / "gone";
  fs::create_directory(gone);
  ASSERT_TRUE(watcher_->watch(gone));
  fs::remove(gone);
  EXPECT_TRUE(rec_.wait_for(FileChange::Remove, gone));
  EXPECT_TRUE(rec_.errors().empty());
}

TEST(FileWatch, WatchingAMissingOrPlainPathFails) {
  TempDir dir;
  auto w = make_file_watcher([](const auto&) {});
  ASSERT_TRUE(w);
  auto missing = (*w)->watch(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing"), std::string::npos) << missing.error();
  write_file(dir / "plain", "x");
  EXPECT_FALSE((*w)->watch(dir / "plain"));  // a file is not a directory
}

}  // namespace
}  // namespace kelp_platform
