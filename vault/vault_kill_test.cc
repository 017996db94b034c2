// A process killed at any moment while it writes new values loses none it was given a number
// for: after each kill the vault opens whole, every value keeps its number and no number belongs
// to two values. The first kills land while the key file and the vault are still being created.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <sstream>
#include <vector>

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

// The vault after a kill: the file whole, nothing left over from a killed creation, every value
// a child reported with the number it was given, and no number given to two values.
void expect_whole(const VaultOptions& options, const fs::path& data, const ScopeId& scope,
                  const std::map<std::string, std::uint64_t>& numbered) {
  EXPECT_EQ(integrity(data / kelp_vault::kVaultFileName), "ok");
  auto v = open_vault(options, data);
  ASSERT_TRUE(v) << v.error().message();
  // What a killed creation left behind is gone once the folder is opened again.
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("kelp-vault.db") || name == "vault.key" || name == "kelp.lock") << name;
  }
  std::map<std::uint64_t, std::string> owner;
  for (const auto& [value, n] : numbered) {
    const auto [it, first] = owner.emplace(n, value);
    ASSERT_TRUE(first) << n << " was given to " << it->second << " and to " << value;
    ASSERT_EQ((*v)->lookup(scope, email(), n).value(), value);
    ASSERT_EQ((*v)->get_or_create(scope, email(), value).value(), n);
  }
}

// Reported lines "value number", each taken into `numbered`; a value reported again must come
// with the number it had.
void take_reported(const std::string& reported, std::map<std::string, std::uint64_t>& numbered) {
  std::istringstream lines(reported);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::uint64_t n = std::stoull(line.substr(space + 1));
    const auto [it, added] = numbered.emplace(line.substr(0, space), n);
    EXPECT_EQ(it->second, n) << it->first;
  }
}

// A data folder with a key file, and every value a child was given a number for.
class VaultKilled : public ::testing::Test {
 protected:
  VaultKilled() { options.key_storage = VaultOptions::KeyStorage::file; }
  TempDir dir;
  const fs::path data = dir / "data";
  VaultOptions options;
  const ScopeId scope = ScopeId::profile("default");
  std::map<std::string, std::uint64_t> numbered;
};

TEST_F(VaultKilled, EveryNumberedValueSurvives) {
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
    take_reported(*reported, numbered);

    if (!fs::exists(data / kelp_vault::kVaultFileName)) {
      EXPECT_TRUE(numbered.empty());
      continue;
    }
    expect_whole(options, data, scope, numbered);
  }
  RecordProperty("values", static_cast<int>(numbered.size()));
  EXPECT_FALSE(numbered.empty()) << "no kill came while values were written";
}

// The same for values written in batches (one transaction each): a batch's numbers are reported
// together, only once the call returned, each batch with values new and values of earlier batches.
TEST_F(VaultKilled, EveryValueOfABatchSurvives) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> earlier = [&] {
      std::vector<std::string> all;
      for (const auto& [value, n] : numbered) all.push_back(value);
      return all;
    }();
    const auto reported = kelp_testing::output_until_killed(
        [&](int out) {
          auto v = open_vault(options, data);
          if (!v) ::_exit(2);
          // The kill comes after the first batch is reported, however slow the machine.
          std::mt19937 pick(static_cast<std::uint32_t>(round));
          for (int batch = 0;; ++batch) {
            std::vector<std::string> values;
            const std::string prefix = "b" + std::to_string(round) + "-" + std::to_string(batch) + "-";
            for (int i = 0; i < 12; ++i) values.push_back(prefix + std::to_string(i) + "@example.com");
            for (int i = 0; i < 4 && !earlier.empty(); ++i) values.push_back(earlier[pick() % earlier.size()]);
            std::vector<kelp_engine::KindValue> items;
            for (const auto& value : values) items.push_back({email(), value});
            auto n = (*v)->get_or_create_all(scope, items);
            if (!n) ::_exit(3);
            std::string lines;
            for (std::size_t i = 0; i < values.size(); ++i) {
              lines += (i ? "\n" : "") + values[i] + " " + std::to_string((*n)[i]);
            }
            kelp_testing::write_line(out, lines);
          }
        },
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)), true);
    ASSERT_TRUE(reported) << "the writing process stopped on its own";
    take_reported(*reported, numbered);
    expect_whole(options, data, scope, numbered);
  }
  RecordProperty("values", static_cast<int>(numbered.size()));
}

}  // namespace
