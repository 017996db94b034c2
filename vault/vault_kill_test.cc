// A process killed at any moment while it writes new values loses none it was given a number
// for: after each kill the vault opens whole, and every value keeps its number. The first kills
// land while the key file and the vault are still being created.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <sstream>

#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "vault/open.h"

using kelp_engine::ScopeId;
using kelp_engine::kinds::email;
using kelp_testing::TempDir;
using kelp_vault::open_vault;
using kelp_vault::VaultOptions;
namespace fs = std::filesystem;

namespace {

std::string integrity(const fs::path& db) {
  sqlite3* raw = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        raw, "PRAGMA integrity_check",
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) += v[0] ? v[0] : "";
          return 0;
        },
        &out, nullptr);
  } else {
    out = sqlite3_errmsg(raw);
  }
  sqlite3_close(raw);
  return out;
}

TEST(VaultKilled, EveryNumberedValueSurvives) {
  TempDir dir;
  const fs::path data = dir / "data";
  VaultOptions options;
  options.key_storage = VaultOptions::KeyStorage::file;
  const ScopeId scope = ScopeId::profile("default");
  std::map<std::string, std::uint64_t> numbered;  // every value a child was given a number for
  std::mt19937 random(20261216);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The first rounds kill while the files are being created (tens of milliseconds, most of
    // it flushing to the disk); the others once the vault is open, while values are written.
    const bool creating = round < 8;
    const int most = creating ? 60'000 : 40'000;
    const auto reported = kelp_testing::output_until_killed(
        [&](int out) {
          auto v = open_vault(options, data);
          if (!v) ::_exit(2);
          kelp_testing::write_line(out, "open");
          for (int i = 0;; ++i) {
            const std::string value = "r" + std::to_string(round) + "-" + std::to_string(i) + "@example.com";
            auto n = (*v)->get_or_create(scope, email(), value);
            if (!n) ::_exit(3);
            kelp_testing::write_line(out, value + " " + std::to_string(*n));
          }
        },
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, most)(random)), !creating);
    ASSERT_TRUE(reported) << "the writing process stopped on its own";
    std::istringstream lines(*reported);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos) numbered[line.substr(0, space)] = std::stoull(line.substr(space + 1));
    }

    if (!fs::exists(data / kelp_vault::kVaultFileName)) {
      EXPECT_TRUE(numbered.empty());
      continue;
    }
    EXPECT_EQ(integrity(data / kelp_vault::kVaultFileName), "ok");
    auto v = open_vault(options, data);
    ASSERT_TRUE(v) << v.error().message();
    // What a killed creation left behind is gone once the folder is opened again.
    for (const auto& e : fs::directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name.starts_with("kelp-vault.db") || name == "vault.key" || name == "kelp.lock") << name;
    }
    for (const auto& [value, n] : numbered) {
      ASSERT_EQ((*v)->lookup(scope, email(), n).value(), value);
      ASSERT_EQ((*v)->get_or_create(scope, email(), value).value(), n);
    }
  }
  RecordProperty("values", static_cast<int>(numbered.size()));
  EXPECT_FALSE(numbered.empty()) << "no kill came while values were written";
}

}  // namespace
