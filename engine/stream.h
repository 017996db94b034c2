#pragma once
// Restoration of a text that arrives in pieces (a streamed answer): a placeholder may be cut
// between two pieces ("[EMA" then "IL_1]"). Everything before the earliest position from which
// the rest could still grow into a placeholder is passed on at once, restored; the rest waits
// for the next piece or the end of the block.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kind.h"
#include "engine/report.h"

namespace kelp_engine {

class Engine;
enum class Insert : std::uint8_t;

// One per streamed text block; used by one task at a time.
class StreamRestorer {
 public:
  // Plain text.
  StreamRestorer();
  // `insert` says how restored values are written: Insert::json_string when the pieces are JSON
  // text (streamed tool-call arguments), so that a value holding a quotation mark, a backslash
  // or a line break comes out escaped and the arguments stay valid JSON.
  explicit StreamRestorer(Insert insert);

  // Takes the next piece; returns what may be passed on now (possibly empty). Never cuts a
  // UTF-8 character: an incomplete one at the end of the piece waits for the rest.
  std::string push(const Engine& engine, const ScopeId& scope, std::string_view chunk);
  void push(const Engine& engine, const ScopeId& scope, std::string_view chunk, std::string& out);
  // Ends the block: everything still held, restored. The restorer is empty afterwards; report()
  // keeps its counts.
  std::string finish(const Engine& engine, const ScopeId& scope);
  void finish(const Engine& engine, const ScopeId& scope, std::string& out);

  // The sum of every restoration so far.
  const Report& report() const { return report_; }
  std::string_view pending() const { return pending_; }

 private:
  std::string pending_;
  Report report_;
  std::optional<char32_t> last_;  // the last character handed to restoration, before restoring
  Insert insert_;
};

}  // namespace kelp_engine
