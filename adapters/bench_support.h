#pragma once
// What the adapters' benchmarks share: an engine whose vault knows one placeholder, and a model's
// text of which one byte in ten belongs to a placeholder, cut into token-sized pieces.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/claude_web.h"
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

// Called qualified below: with a std::string argument, an unqualified call also finds std::quoted
// wherever <iomanip> (or <filesystem>) came in first.
inline std::string quoted(std::string_view s) {
  std::string out;
  kelp_text::json::write_string(s, out);
  return out;
}

// The same text as the reply events of each chat web app, each event's bytes ready to push one
// at a time as they arrive.
inline std::vector<std::string> chatgpt_events() {
  std::vector<std::string> out;
  bool first = true;
  for (const std::string& p : pieces()) {
    // The first append names its path; the rest continue it, as the site streams text.
    out.push_back(first ? "event: delta\ndata: {\"p\":\"/message/content/parts/0\",\"o\":\"append\",\"v\":" + bench_support::quoted(p) + "}\n\n"
                        : "event: delta\ndata: {\"v\":" + bench_support::quoted(p) + "}\n\n");
    first = false;
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

inline std::vector<std::string> completion_events() {
  std::vector<std::string> out;
  for (const std::string& p : pieces()) {
    out.push_back("event: completion\ndata: {\"type\":\"completion\",\"id\":\"chatcompl_01\",\"completion\":" + bench_support::quoted(p) +
                  ",\"stop_reason\":null,\"model\":\"claude-sonnet-4-5\",\"log_id\":\"chatcompl_01\"}\n\n");
  }
  return out;
}

inline std::vector<std::string> chat_frames() {
  const std::string id = "0b7e3a2c-5d1f-4a8e-9c6b-2f4d8e1a7b3c";
  std::vector<std::string> out;
  for (const std::string& p : pieces()) {
    std::string delta;
    claude_web::put_varint(1 << 3, delta);
    claude_web::put_varint(0, delta);
    claude_web::put_bytes_field(2, p, delta);
    std::string message;
    claude_web::put_bytes_field(1, id, message);
    claude_web::put_bytes_field(2, delta, message);
    std::string frame;
    claude_web::put_frame(0, message, frame);
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace kelp_adapters::bench_support
