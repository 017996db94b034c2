// Streams arbitrary text through a StreamRestorer in arbitrary pieces and compares the result
// with restoring the whole text at once. The first byte picks strict or tolerant matching and
// the insertion (plain or inside a JSON string), the next eight the piece lengths.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "engine/stream.h"
#include "engine/test_rules.h"
#include "text/unicode.h"

namespace unicode = kelp_text::unicode;

namespace {

using namespace kelp_engine;

const ScopeId& scope() {
  static const ScopeId s = ScopeId::profile("fuzz");
  return s;
}

std::shared_ptr<Engine> make(bool fuzzy) {
  testing::TestRules setup;
  setup.fuzzy = fuzzy;
  auto e = *Engine::builder().compiled_rules(setup.compile()).build();
  for (const char* v : {"a\"b@x.io", "line\nbreak@x.io", "back\\slash@x.io", "caf\xC3\xA9@x.io"}) {
    (void)e->vault().get_or_create(scope(), kinds::email(), v);
    (void)e->vault().get_or_create(scope(), kinds::phone(), v);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  static const auto strict = make(false);
  static const auto tolerant = make(true);
  const bool fuzzy = data[0] & 1;
  const Insert insert = data[0] & 2 ? Insert::json_string : Insert::plain;
  const Engine& engine = fuzzy ? *tolerant : *strict;
  const std::uint8_t* lengths = data + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 9), size - 9);

  const std::string expected = engine.restore_after(scope(), std::nullopt, text, insert).text;
  StreamRestorer s(insert);
  std::string out;
  const bool valid = unicode::valid_utf8(text);
  std::size_t at = 0;
  for (int i = 0; at < text.size(); ++i) {
    // a length of 0 pushes an empty piece; eight of them in a row would never end
    const std::size_t n = std::min<std::size_t>(text.size() - at, lengths[i % 8] % 24 + (i % 8 == 7));
    const std::string piece = s.push(engine, scope(), text.substr(at, n));
    if (valid && !unicode::valid_utf8(piece)) std::abort();
    out += piece;
    at += n;
  }
  out += s.finish(engine, scope());
  if (out != expected) std::abort();
  return 0;
}
