#pragma once
// Copies a vault file's write-ahead log back into the file on a thread of its own. A copy ends
// with two syncs to the disk, several milliseconds each; run by the commit that fills the log,
// they would be waited for by the request that commits it.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;

namespace kelp_vault {

// Safe to share between threads.
class Checkpointer {
 public:
  // A log of this many frames (pages) is copied back; SQLite's own default.
  static constexpr int kDueFrames = 1000;
  // A log this long is copied back by the commit itself: the thread is behind (a busy machine
  // runs it last), and a longer log slows every read.
  static constexpr int kOverdueFrames = 4 * kDueFrames;

  // The thread, with a connection of its own to the vault file at `path`; null when that
  // connection cannot be opened (commits then copy the log back themselves).
  static std::unique_ptr<Checkpointer> start(const std::filesystem::path& path);
  // Stops the thread; a copy in progress is finished first.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Called after a commit that left `frames` frames in the log of `db` (the committing
  // connection, whose caller holds it): wakes the thread once the log is due, and copies it
  // back on `db` once overdue.
  void committed(sqlite3* db, int frames);

  // Held around every copy of this file's log made in this process, the thread's own included:
  // only one can run at a time, and another one would fail as busy.
  std::mutex& copy_mutex() { return copy_mu_; }

 private:
  explicit Checkpointer(sqlite3* db);
  void run();

  sqlite3* db_;  // the thread's own
  std::mutex copy_mu_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kelp_vault
