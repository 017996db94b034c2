#include "vault/checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "testing/temp_dir.h"

using kelp_vault::Checkpointer;
namespace fs = std::filesystem;

namespace {

void exec(sqlite3* db, const char* sql) {
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// The rows of table t in the file at `path` alone, as its log has not brought them: read from a
// copy without the log. -1 when the copy cannot be read (caught halfway through a copy back).
int rows_in_file_alone(const fs::path& path, const fs::path& scratch) {
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(scratch.string() + suffix);
  fs::copy_file(path, scratch, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  int rows = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(scratch.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    rows = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return rows;
}

}  // namespace

// A log that comes due is copied back by the thread, not by the commits: the file alone then
// holds rows that, left to the commits, would wait in the log until it is four times as long.
TEST(Checkpointer, CopiesADueLogBackOnItsThread) {
  kelp_testing::TempDir dir;
  const fs::path path = dir / "log.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE t (x BLOB); PRAGMA journal_mode = WAL");  // the table in the file itself
  {
    auto checkpointer = Checkpointer::start(path);
    ASSERT_TRUE(checkpointer);
    sqlite3_wal_hook(
        db,
        [](void* arg, sqlite3* on, const char*, int frames) {
          static_cast<Checkpointer*>(arg)->committed(on, frames);
          return SQLITE_OK;
        },
        checkpointer.get());
    ASSERT_EQ(rows_in_file_alone(path, dir / "alone.db"), 0);
    // A row of 3,000 bytes to a commit: a frame or two each, short of overdue.
    for (int i = 0; i < Checkpointer::kDueFrames + 10; ++i) exec(db, "INSERT INTO t VALUES (zeroblob(3000))");
    int rows = 0;
    // The thread runs when the machine has nothing more urgent to do: give it a while.
    for (int tries = 0; tries < 600 && rows <= 0; ++tries) {
      rows = rows_in_file_alone(path, dir / "alone.db");
      if (rows <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(rows, 0);
  }  // stopped with the connection still open
  sqlite3_close_v2(db);
}
