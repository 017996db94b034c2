#pragma once
// What the adapters' benchmarks share: an engine whose vault knows one placeholder, and a model's
// text of which one byte in ten belongs to a placeholder, cut into token-sized pieces.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.h"
#include "engine/engine.h"
#include "engine/vault.h"
#include "text/json.h"

namespace kelp_adapters::bench_support {

struct Setup {
  Setup() {
    engine = *kelp_engine::Engine::builder().vault(vault).build();
    (void)vault->get_or_create(scope, kelp_engine::kinds::email(), "alice@example.com");
  }
  RestoreCtx ctx() const { return RestoreCtx{scope, engine, true}; }
  kelp_engine::ScopeId scope = kelp_engine::ScopeId::profile("default");
  std::shared_ptr<kelp_engine::MemoryVault> vault = std::make_shared<kelp_engine::MemoryVault>();
  std::shared_ptr<kelp_engine::Engine> engine;
};

inline Setup& setup() {
  static Setup s;
  return s;
}

// Text of which one byte in ten belongs to a placeholder, cut into 4-byte deltas as a model
// streams it (so placeholders are cut across two or three deltas).
inline std::vector<std::string> pieces() {
  std::string text;
  while (text.size() < 40'000) {
    text += "The answer goes to [EMAIL_1] today";  // 9 of 34 bytes...
    text += " and then some more words here, plus a few others to read.";  // ...9 of 93 overall
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += 4) out.push_back(text.substr(i, 4));
  return out;
}

inline std::string quoted(std::string_view s) {
  std::string out;
  kelp_text::json::write_string(s, out);
  return out;
}

}  // namespace kelp_adapters::bench_support
