#pragma once
// What the stream-rewriter fuzz targets share: an engine whose vault knows a few placeholders,
// a reader of the fuzz input, and text pieces that often cut placeholders apart.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/sse.h"
#include "engine/engine.h"
#include "text/json.h"
#include "engine/vault.h"

namespace kelp_adapters::fuzz_support {

struct World {
  World() {
    engine = *kelp_engine::Engine::builder().vault(vault).build();
    (void)vault->get_or_create(scope, kelp_engine::kinds::email(), "alice@example.com");
    (void)vault->get_or_create(scope, kelp_engine::kinds::person(), "Jo \"Q\" \\ Smith\né");
  }
  RestoreCtx ctx(bool tools) const { return RestoreCtx{scope, engine, tools}; }

  kelp_engine::ScopeId scope = kelp_engine::ScopeId::profile("default");
  std::shared_ptr<kelp_engine::MemoryVault> vault = std::make_shared<kelp_engine::MemoryVault>();
  std::shared_ptr<kelp_engine::Engine> engine;
};

inline World& world() {
  static World w;
  return w;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }

  // A piece of text made of tokens that build and break placeholders, in valid UTF-8.
  std::string text() {
    static constexpr std::string_view kTokens[] = {
        "[", "]", "EMAIL", "PERSON", "_", "1", "2", "[EMAIL_1]", "[PERSON_1]", "[EMA", "IL_1]", "[PERSON_",
        "x", " ", "é", "日本", "\"", "\\", "\n", "{\"a\":\"", "\"}", "EMAIL_1", "[EMAIL_9]",
    };
    std::string out;
    const int n = byte() % 6;
    for (int i = 0; i < n; ++i) out += kTokens[byte() % std::size(kTokens)];
    return out;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

inline std::string json_string(std::string_view s) {
  std::string out;
  kelp_text::json::write_string(s, out);
  return out;
}

// Reads a wire text into events, cut into chunks whose sizes come from the input.
inline std::vector<SseEvent> read_events(std::string_view wire, Input& in) {
  sse::SseParser parser;
  std::vector<SseEvent> out;
  while (!wire.empty()) {
    const std::size_t n = std::min<std::size_t>(wire.size(), 1 + in.byte() % 64);
    parser.feed(wire.substr(0, n), out);
    wire.remove_prefix(n);
  }
  if (auto e = parser.finish()) out.push_back(std::move(*e));
  return out;
}

inline std::string restore_plain(std::string_view text) {
  return world().engine->restore_text(world().scope, text).text;
}

inline std::string restore_escaped(std::string_view text) {
  return world().engine->restore_after(world().scope, std::nullopt, text, kelp_engine::Insert::json_string).text;
}

// One field of a protobuf message as the fuzz input built it: a text (any bytes), a varint of a
// known value, or a message of known fields.
struct WireNode {
  std::uint64_t number = 0;
  enum Kind { text, varint, message } kind = text;
  std::uint64_t value = 0;
  std::vector<WireNode> children;
};

inline bool read_wire_varint(std::string_view b, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10 && at < b.size(); ++i) {
    const auto byte = static_cast<unsigned char>(b[at++]);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

using WirePath = std::vector<std::uint64_t>;

// Whether `bytes` hold exactly the fields of `shape`, read from the wire format alone (what the
// app on the other end reads with its schema), knowing nothing of what the adapters take for text.
// With `texts`, each text is appended to the entry of its field path (`path`: the path of the
// message `bytes` is).
inline bool fits(std::string_view bytes, const std::vector<WireNode>& shape,
                 std::map<WirePath, std::string>* texts = nullptr, WirePath path = {}) {
  std::size_t at = 0;
  for (const WireNode& node : shape) {
    std::uint64_t tag = 0, v = 0;
    if (!read_wire_varint(bytes, at, tag) || tag >> 3 != node.number) return false;
    if (node.kind == WireNode::varint) {
      if ((tag & 7) != 0 || !read_wire_varint(bytes, at, v) || v != node.value) return false;
      continue;
    }
    if ((tag & 7) != 2 || !read_wire_varint(bytes, at, v) || v > bytes.size() - at) return false;
    const std::string_view payload = bytes.substr(at, static_cast<std::size_t>(v));
    at += static_cast<std::size_t>(v);
    path.push_back(node.number);
    if (node.kind == WireNode::message && !fits(payload, node.children, texts, path)) return false;
    if (node.kind == WireNode::text && texts != nullptr) (*texts)[path].append(payload);
    path.pop_back();
  }
  return at == bytes.size();
}

[[noreturn]] inline void fail() { std::abort(); }
inline void check(bool ok) {
  if (!ok) fail();
}

struct Sent {
  SseEvent event;               // as read
  std::vector<SseEvent> out;    // what the rewriter gave for it
};

// Reads the wire text of one event and hands it to the rewriter; an event that should pass must
// come back alone and unchanged.
inline Sent send(StreamRewriter& rw, const std::string& wire, Input& in, bool passes) {
  auto events = read_events(wire, in);
  check(events.size() == 1);
  Sent s{events[0], rw.on_event(std::move(events[0]))};
  if (passes) check(s.out.size() == 1 && s.out[0] == s.event);
  return s;
}

// A chat web app's reply stream fed the wire whole, and again in pieces whose sizes come from
// `cuts`: both must give the same bytes, which are returned.
template <class Stream>
std::string same_in_any_chunking(std::string_view wire, Input cuts) {
  Stream whole(world().engine, world().scope);
  std::string want = whole.push(wire);
  want += whole.finish();
  Stream pieces(world().engine, world().scope);
  std::string got;
  for (std::string_view rest = wire; !rest.empty();) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1 + cuts.byte() % 48);
    got += pieces.push(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  got += pieces.finish();
  check(got == want);
  return got;
}

// An event passed on unchanged after what the rewriter released before it (the text it held, so
// that the client reads text in the order written): the event comes last. How many came before.
inline std::size_t released_before(const Sent& s) {
  check(!s.out.empty() && s.out.back() == s.event);
  return s.out.size() - 1;
}

}  // namespace kelp_adapters::fuzz_support
