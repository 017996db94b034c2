#pragma once
// One chat exchange of the Claude web app whose request and reply are framed protobuf messages
// (claude_web.h): the request redacted strictly (one text that fails, or one part that cannot be
// read, fails the whole request), the reply restored frame by frame as it streams or whole.
//
// A placeholder may be cut between two frames, so restoration holds back the tail of a text that
// could still grow into one. It does so per field path: text held at the end of one field only
// ever continues in the next text of the same field, never in front of an id or a model name in
// another field. Whatever is still held when the reply ends goes into the last data frame's last
// text of that field, or, when that frame has none, into a frame of its own made from the last
// message that carried the field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_web.h"
#include "adapters/web_body.h"
#include "engine/kind.h"
#include "engine/report.h"
#include "engine/stream.h"
#include "platform/expected.h"

namespace kelp_engine {
class Engine;
}

namespace kelp_adapters::claude_web {

// Used by one task at a time; the engine is shared.
class ChatSession {
 public:
  // `max_inflated`: what one compressed frame may inflate to, the request body limit.
  ChatSession(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope,
              std::size_t max_inflated = kDefaultInflateLimit);

  // Every text of the request redacted in the session's scope; the body is byte for byte the
  // request when nothing was found. Fails with a readable text, and
  // no body, when the engine fails on any text (the first failure is given; every text is still
  // tried), when a data frame does not decompress within the limit or holds no protobuf message,
  // or when an unframed body is not a protobuf message: such a body cannot be checked, so it must
  // not be taken for one with nothing to redact.
  kelp::expected<RewrittenBody, std::string> redact_strict(std::string_view body) const;

  // One or more complete frames of the reply, or a bare message; never fails. End-of-stream
  // frames, frames that do not decompress and bytes that are not a message pass unchanged.
  std::string restore_frame(std::string_view bytes);
  // The last data frame of the reply (or the end-of-stream frame, several frames, a bare
  // message): restored, and followed by everything still held back. A streaming caller holds one
  // data frame back until it knows whether another follows.
  std::string finish_frame(std::string_view bytes);
  // A whole reply: every data frame restored, the last one finished, end-of-stream frames copied.
  // The report is the session's whole report so far.
  RewrittenBody restore_response(std::string_view body);

  // Everything restored through this session.
  kelp_engine::Report report() const;
  const kelp_engine::ScopeId& scope() const { return scope_; }

 private:
  using Path = std::vector<std::uint64_t>;
  struct PathLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  // The restoration of the texts of one field path.
  struct Field {
    kelp_engine::StreamRestorer restorer;
    // While text is held: the last message that carried the field, as sent on, and whether its
    // frame was compressed; a frame of its own for the held text is made from it if need be.
    std::shared_ptr<const std::string> message;
    bool compressed = false;
  };
  struct Held {
    const Path* path;
    std::string text;
    bool placed = false;
  };

  // The message restored (none when nothing changed); `compressed`: whether its frame was.
  std::optional<std::string> restore_message(std::string_view message, bool compressed);
  void restore_one(const Frame& frame, std::string& out);
  // Puts the held texts into the last data frame of `restored`, or frames of their own.
  std::string place(std::string restored, std::vector<Held>& held);
  void append_own_frame(const Held& held, std::string& out);

  std::shared_ptr<const kelp_engine::Engine> engine_;
  kelp_engine::ScopeId scope_;
  std::size_t max_inflated_;
  std::map<Path, Field, PathLess> fields_;
  // Texts of paths beyond the cap on paths, restored whole where they stand.
  kelp_engine::Report whole_;
};

}  // namespace kelp_adapters::claude_web
