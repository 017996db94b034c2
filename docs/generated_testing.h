#pragma once
// Test files written once per test process by a generator script of docs/testdata/ (run with
// Debian's python, which has the libraries the scripts use), into a folder removed at exit.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/temp_dir.h"

namespace kelp_docs::testing {

// The folder `script` (a path below the source tree) wrote its files into; aborts when it fails.
inline const std::filesystem::path& generated(const std::string& script) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<kelp_testing::TempDir>> made;
  std::lock_guard guard(mu);
  auto& dir = made[script];
  if (!dir) {
    dir = std::make_unique<kelp_testing::TempDir>();
    const std::string cmd = "/usr/bin/python3 '" + (kelp_testing::source_dir() / script).string() + "' '" +
                            dir->path().string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return dir->path();
}

// The Word, Excel and PowerPoint files of docs/testdata/make_office.py.
inline std::string office(std::string_view name) {
  return kelp_testing::read_file(generated("docs/testdata/make_office.py") / name);
}

}  // namespace kelp_docs::testing
