#pragma once
// Helpers shared by the adapter tests.
#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/json.h"
#include "engine/walk.h"

namespace kelp_adapters::test_support {

inline boost::json::value parse(std::string_view text) {
  auto v = kelp_text::json::parse(text);
  if (!v) std::abort();
  return std::move(*v);
}

inline std::string compact(std::string_view text) { return kelp_text::json::write(parse(text)); }

// The body with every string the policy hands to the engine marked: "<text>" for a text or a
// member name of the user's own data, "J<text>" for a member handed over as JSON text. What stays
// unmarked is never scanned nor restored.
inline std::string visited(const kelp_engine::KeyPolicy& policy, std::string_view body) {
  boost::json::value v = parse(body);
  auto r = kelp_engine::walk(v, policy, [](boost::json::string& s, kelp_engine::StrKind kind, std::string_view) -> kelp::expected<void, kelp_engine::Error> {
    std::string marked = kind == kelp_engine::StrKind::json ? "J<" : "<";
    marked += std::string_view(s);
    marked += ">";
    s = marked;
    return {};
  });
  if (!r) std::abort();
  return kelp_text::json::write(v);
}

}  // namespace kelp_adapters::test_support

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/claude_web.h"
#include "adapters/sse.h"
#include "engine/engine.h"
#include "engine/vault.h"

namespace kelp_adapters::test_support {

// The real value of [EMAIL_1], and of [PERSON_1]: one that needs escaping inside JSON text.
inline constexpr std::string_view kEmail = "alice@example.com";
inline constexpr std::string_view kPerson = "Jo \"Q\" Smith\\Jr\nII";
// Tool arguments with numbers the JSON reader cannot hold exactly, in a formatting of their own:
// with nothing in them to restore, they must reach the local tool byte for byte.
inline constexpr std::string_view kWideArgs =
    R"({"id": 123456789012345678901234567890, "x": 0.1000000000000000055511151231257827, "n": 1E2})";

// An engine whose vault knows [EMAIL_1] and [PERSON_1] in the scope, and a driver that runs a
// wire text through a stream rewriter as the gateway does.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    engine = *kelp_engine::Engine::builder().vault(vault).build();
    (void)vault->get_or_create(scope, kelp_engine::kinds::email(), kEmail);
    (void)vault->get_or_create(scope, kelp_engine::kinds::person(), kPerson);
  }

  RestoreCtx ctx(bool restore_tool_arguments = true) const { return RestoreCtx{scope, engine, restore_tool_arguments}; }

  // Events in, events out; on_end() when `end` is set.
  static std::vector<SseEvent> run(StreamRewriter& rw, std::string_view wire, bool end = true) {
    sse::SseParser parser;
    std::vector<SseEvent> in = parser.feed(wire);
    if (auto last = parser.finish()) in.push_back(std::move(*last));
    std::vector<SseEvent> out;
    for (SseEvent& e : in) {
      for (SseEvent& o : rw.on_event(std::move(e))) out.push_back(std::move(o));
    }
    if (end) {
      for (SseEvent& o : rw.on_end()) out.push_back(std::move(o));
    }
    return out;
  }

  static std::string wire(const std::vector<SseEvent>& events) {
    std::string out;
    for (const SseEvent& e : events) e.write(out);
    return out;
  }

  kelp_engine::ScopeId scope = kelp_engine::ScopeId::profile("default");
  std::shared_ptr<kelp_engine::MemoryVault> vault = std::make_shared<kelp_engine::MemoryVault>();
  std::shared_ptr<kelp_engine::Engine> engine;
};

}  // namespace kelp_adapters::test_support

namespace kelp_adapters::test_support {

// Protobuf and frame bytes for the Claude web tests.
inline std::string len_field(std::uint64_t number, std::string_view bytes) {
  std::string out;
  claude_web::put_bytes_field(number, bytes, out);
  return out;
}

inline std::string varint_field(std::uint64_t number, std::uint64_t value) {
  std::string out;
  claude_web::put_varint(number << 3, out);
  claude_web::put_varint(value, out);
  return out;
}

// A reply stream's output for the whole reply pushed in one piece, then finished.
template <class Stream>
std::string push_all(Stream& s, std::string_view wire) {
  std::string out = s.push(wire);
  out += s.finish();
  return out;
}

inline std::string frame(std::uint8_t flags, std::string_view payload) {
  std::string out;
  claude_web::put_frame(flags, payload, out);
  return out;
}

}  // namespace kelp_adapters::test_support
