#include "engine/stream.h"

#include "engine/engine_steps.h"
#include "text/unicode.h"

namespace kelp_engine {

namespace unicode = kelp_text::unicode;

namespace {

// The length of `text` without a trailing UTF-8 sequence that is incomplete but could still be
// completed by the next piece.
std::size_t complete_prefix(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

void restore(const Engine& engine, const CompiledRules& rules, const ScopeId& scope, std::string_view text,
             Insert insert, std::optional<char32_t>& last, Report& report, std::string& out) {
  if (text.empty()) return;
  EngineSteps::restore_into(engine, rules, scope, last, text, insert, out, report);
  last = unicode::decode_before(text, text.size());
}

}  // namespace

StreamRestorer::StreamRestorer() : insert_(Insert::plain) {}
StreamRestorer::StreamRestorer(Insert insert) : insert_(insert) {}

void StreamRestorer::push(const Engine& engine, const ScopeId& scope, std::string_view chunk, std::string& out) {
  pending_.append(chunk);
  const auto rules = engine.rules();
  const std::string_view whole = std::string_view(pending_).substr(0, complete_prefix(pending_));
  const std::size_t hold = rules->fuzzy ? rules->format.hold_from_fuzzy(whole) : rules->format.hold_from(whole);
  if (hold == 0) return;
  restore(engine, *rules, scope, std::string_view(pending_).substr(0, hold), insert_, last_, report_, out);
  pending_.erase(0, hold);
}

std::string StreamRestorer::push(const Engine& engine, const ScopeId& scope, std::string_view chunk) {
  std::string out;
  push(engine, scope, chunk, out);
  return out;
}

void StreamRestorer::finish(const Engine& engine, const ScopeId& scope, std::string& out) {
  const std::string rest = std::move(pending_);
  pending_.clear();
  restore(engine, *engine.rules(), scope, rest, insert_, last_, report_, out);
}

std::string StreamRestorer::finish(const Engine& engine, const ScopeId& scope) {
  std::string out;
  finish(engine, scope, out);
  return out;
}

}  // namespace kelp_engine
