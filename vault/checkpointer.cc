#include "vault/checkpointer.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "platform/background_thread.h"

namespace kelp_vault {

std::unique_ptr<Checkpointer> Checkpointer::start(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // A connection copies a log back only once it has read the file and found it in WAL mode.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    spdlog::warn("vault: requests copy the log back themselves: {}", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  return std::unique_ptr<Checkpointer>(new Checkpointer(db));
}

Checkpointer::Checkpointer(sqlite3* db) : db_(db), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_close_v2(db_);
}

void Checkpointer::committed(sqlite3* db, int frames) {
  if (frames >= kOverdueFrames) {
    // Unless the thread is copying right now. No caller holds the lock while it commits.
    std::unique_lock lock(copy_mu_, std::try_to_lock);
    if (lock) (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  if (frames < kDueFrames) return;
  {
    std::lock_guard lock(mu_);
    due_ = true;
  }
  wake_.notify_one();
}

void Checkpointer::run() {
  (void)kelp_platform::make_background_thread();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
    }
    // Passive: commits go on meanwhile, and what they add waits for the next copy.
    std::lock_guard lock(copy_mu_);
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
      spdlog::debug("vault: the log was not copied back: {}", sqlite3_errmsg(db_));
    }
  }
}

}  // namespace kelp_vault
