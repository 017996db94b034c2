#pragma once
// What the interception tests share: a key store in memory, one CA made once per test program
// (key generation is the slow part), and reading and writing small files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "intercept/ca.h"

namespace kelp_intercept {

// A key store counting its loads; `fail` makes every call fail.
class MemoryStore final : public ca::SecretStore {
 public:
  std::optional<std::string> key;
  std::optional<std::string> fail;
  int loads = 0;

  kelp::expected<std::optional<std::string>, std::string> load_key() override {
    ++loads;
    if (fail) return kelp::make_unexpected(*fail);
    return key;
  }
  kelp::expected<void, std::string> save_key(std::string_view key_pem) override {
    if (fail) return kelp::make_unexpected(*fail);
    key = std::string(key_pem);
    return {};
  }
  kelp::expected<void, std::string> delete_key() override {
    if (fail) return kelp::make_unexpected(*fail);
    key.reset();
    return {};
  }
};

inline const ca::Authority& shared_test_ca() {
  static const ca::Authority a = ca::Authority::generate("Kelp Local CA (test, 2026-01-01)").value();
  return a;
}

inline std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the file, creating its folder.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace kelp_intercept
