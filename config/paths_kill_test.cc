// A process killed at any moment while it saves config.yaml leaves the file whole: the last
// text a save returned for, or the one being saved when the kill came, never a mix or nothing.
#include <gtest/gtest.h>
#include <random>
#include <sstream>

#include "config/config.h"
#include "config/paths.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace kelp_config {
namespace {

using kelp_testing::TempDir;

// The text of save `i` of round `round`: valid settings, long enough that a save takes a while.
std::string text_of(int round, int i) {
  return "version: 1\napp:\n  recent_values_count: " + std::to_string(1 + (round * 7 + i) % 50) + "\n# " +
         std::to_string(round) + "/" + std::to_string(i) + " " + std::string(64 << 10, 'x') + "\n";
}

TEST(SaveFileKilled, FileIsAlwaysAWholeSavedText) {
  TempDir dir;
  const Paths paths{dir / "conf", dir / "data", dir / "policy.yaml"};
  const auto target = paths.settings_file();
  std::mt19937 random(20261216);
  std::string expected_before;  // what the file held after the last round
  int kills_mid_save = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto reported = kelp_testing::output_until_killed(
        [&](int out) {
          for (int i = 0;; ++i) {
            if (!save_file(target, text_of(round, i))) ::_exit(2);
            kelp_testing::write_line(out, std::to_string(i));
          }
        },
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
    ASSERT_TRUE(reported) << "the saving process stopped on its own";
    int last = -1;
    std::istringstream lines(*reported);
    for (int i; lines >> i;) last = i;

    const std::string now = kelp_testing::read_file(target);
    const bool is_last = last >= 0 ? now == text_of(round, last) : now == expected_before;
    const bool is_next = now == text_of(round, last + 1);
    EXPECT_TRUE(is_last || is_next) << "after " << last + 1 << " saves the file holds " << now.size()
                                    << " bytes: " << now.substr(0, 80);
    if (is_next) ++kills_mid_save;
    expected_before = now;
  }
  // The file as the next start reads it.
  auto c = load(paths);
  ASSERT_TRUE(c) << c.error().message();
  RecordProperty("kills_between_rename_and_report", kills_mid_save);
}

}  // namespace
}  // namespace kelp_config
