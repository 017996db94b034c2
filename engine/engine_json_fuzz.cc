// Redacts and restores arbitrary bodies, as JSON when they read as JSON and as text otherwise:
// no crash, restoring a redaction gives the input back (byte for byte: what was not redacted is
// written over the body as it came), and a redacted text holds nothing left to redact.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/embedded_json.h"
#include "engine/engine.h"
#include "text/json.h"
#include "engine/test_rules.h"

namespace json = kelp_text::json;

namespace {

namespace bj = boost::json;
using namespace kelp_engine;

// "id" is never visited, "arguments" is JSON text.
class Policy final : public KeyPolicy {
 public:
  KeyAction action(const bj::object&, std::string_view key) const override {
    if (key == "id") return KeyAction::skip;
    if (key == "arguments") return KeyAction::json;
    if (key == "all") return KeyAction::walk_all;
    return KeyAction::walk;
  }
};

std::shared_ptr<const CompiledRules> rules() {
  static const auto r = [] {
    testing::TestRules setup;
    setup.digits = true;
    return setup.compile();
  }();
  return r;
}

// Every text inside `v`: strings, member names, and the same inside strings that are JSON text or
// hold JSON (as the engine finds it in strings of the body, not inside JSON text).
void texts(const bj::value& v, std::string& out, bool& json_text, int depth = 0, bool body = true) {
  if (depth > 64) return;
  if (v.is_string()) {
    const std::string_view s(v.get_string());
    out.append(s.data(), s.size()).push_back('\n');
    if (auto doc = json::parse(s); doc && doc->is_structured()) {
      json_text = true;
      texts(*doc, out, json_text, depth + 1, false);
    } else if (body) {
      for (const auto& [from, to] : embedded_json(s)) {
        json_text = true;
        texts(*json::parse(s.substr(from, to - from)), out, json_text, depth + 1, false);
      }
    }
  } else if (v.is_array()) {
    for (const bj::value& e : v.get_array()) texts(e, out, json_text, depth + 1);
  } else if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      out.append(m.key().data(), m.key().size()).push_back('\n');
      texts(m.value(), out, json_text, depth + 1, body);
    }
  }
}

// `v` with strings that hold JSON text replaced by their value, strings of the body that hold JSON
// by their pieces, and numbers by their text: equal for two documents that differ only in how
// such text escapes its characters, or in a number of the user's data that went out as its
// placeholder and came back as its text in a string.
bj::value canonical(const bj::value& v, int depth = 0, bool body = true) {
  if (v.is_string() && depth < 64) {
    const std::string_view s(v.get_string());
    if (auto doc = json::parse(s); doc && doc->is_structured()) return canonical(*doc, depth + 1, false);
    if (body) {
      const auto spans = embedded_json(s);
      if (spans.empty()) return v;
      bj::array a;
      std::size_t at = 0;
      for (const auto& [from, to] : spans) {
        if (from > at) a.push_back(bj::string(s.substr(at, from - at)));
        a.push_back(canonical(*json::parse(s.substr(from, to - from)), depth + 1, false));
        at = to;
      }
      if (at < s.size()) a.push_back(bj::string(s.substr(at)));
      return a;
    }
  } else if (v.is_number()) {
    NumberBuffer buffer;
    return bj::string(number_text(v, buffer));
  } else if (v.is_array()) {
    bj::array a;
    for (const bj::value& e : v.get_array()) a.push_back(canonical(e, depth + 1, body));
    return a;
  } else if (v.is_object()) {
    bj::object o;
    for (const auto& m : v.get_object()) o[m.key()] = canonical(m.value(), depth + 1, body);
    return o;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A fresh vault each time: numbers and reservations of earlier inputs must not leak in.
  auto engine = *Engine::builder().compiled_rules(rules()).cache_budget(size % 2 ? 0 : 1 << 16).build();
  const ScopeId scope = ScopeId::profile("fuzz");

  auto doc = json::parse(input);
  if (!doc) {
    auto r = engine->redact_text(scope, input);
    if (!r) return 0;  // a number range ran out
    // JSON inside the text is written back with its redacted strings written anew (a value that
    // stood escaped comes back as it reads): restoring gives the input back only without it.
    if (engine->restore_text(scope, r->text).text != input && embedded_json(input).empty()) std::abort();
    // Nor does redacting again find nothing with it: the search for JSON in a text is bounded,
    // and placeholders add brackets and bytes, so the redacted text may have JSON read as text
    // that the input had read as JSON. A number is replaced only whole, so what a rule finds in
    // part of one ("12" in -12, "5" in 1.5) is then found.
    auto again = engine->redact_text(scope, r->text);
    if (again && again->report.redacted != 0 && embedded_json(input).empty()) std::abort();
    return 0;
  }

  std::string all_texts;
  bool json_text = false;
  texts(*doc, all_texts, json_text);
  // A pasted placeholder may name a number that an earlier value was given: then restoring
  // cannot give the input back.
  const bool pasted = !rules()->format.tokens(all_texts).empty();

  // Under WalkAll: what goes out is the body written over itself, and restoring what went out
  // gives the input back byte for byte (strings holding JSON text: the same JSON text). An object
  // that names a member twice is read with one of them, and written so: then the input is what
  // the unchanged document written over it gives.
  const std::string unchanged = json::write_over(input, *doc);
  bj::value all = *doc;
  if (auto r = engine->redact_json(scope, all, walk_all())) {
    const std::string out = json::write_over(input, all);
    auto sent = json::parse(out);
    if (!sent) std::abort();
    engine->restore_json(scope, *sent, walk_all());
    if (!pasted) {
      if (!json_text && json::write_over(input, *sent) != unchanged) std::abort();
      if (json_text && json::write(canonical(*sent)) != json::write(canonical(*doc))) std::abort();
    }
  }
  // Under a policy with JSON text: no crash, and the result is still a document we can write.
  bj::value mixed = *doc;
  if (auto r = engine->redact_json(scope, mixed, Policy())) {
    (void)engine->scan_json(mixed, Policy());
    engine->restore_json(scope, mixed, Policy());
    if (!json::parse(json::write_over(input, mixed))) std::abort();
  }
  return 0;
}
