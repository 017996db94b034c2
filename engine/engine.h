#pragma once
// The redaction engine: the one object through which every request path redacts text and JSON
// bodies (values replaced by numbered placeholders kept in the vault) and restores the real
// values in the answers. Shared by all threads; every operation takes the rules in force once,
// at its start, and works on that snapshot.
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/error.h"
#include "engine/kind.h"
#include "engine/pass.h"
#include "engine/report.h"
#include "engine/rules.h"
#include "engine/rules_file.h"
#include "engine/scan_cache.h"
#include "engine/vault.h"
#include "engine/walk.h"
#include "platform/expected.h"
#include "platform/holder.h"

namespace kelp_engine {

// How a restored value is written in place of its placeholder.
enum class Insert : std::uint8_t {
  plain,        // the value as it is
  json_string,  // escaped as the inside of a JSON string literal (the text is JSON text)
};

class Engine;
class JsonTape;
class BodyPass;
struct EngineSteps;

// A request body redacted by Engine::redact_body.
struct RedactedBody {
  std::string text;
  Report report;
};
// Why redact_body gave no body: it is not JSON text (the parser's message), or the engine failed.
using BodyError = std::variant<std::string, Error>;
struct RedactStep;
struct Batch;

class EngineBuilder {
 public:
  EngineBuilder& placeholder_format(std::string tmpl);
  EngineBuilder& fuzzy_restore(bool on);
  EngineBuilder& rules(RulesFile rules);
  // Use these rules as they are; the template, flag and recognizer above are then not used.
  EngineBuilder& compiled_rules(CompiledRules compiled);
  EngineBuilder& compiled_rules(std::shared_ptr<const CompiledRules> compiled);
  EngineBuilder& recognizer(std::shared_ptr<const EntityRecognizer> recognizer);
  EngineBuilder& vault(std::shared_ptr<Vault> vault);
  EngineBuilder& recorder(std::shared_ptr<Recorder> recorder);
  // Bytes of detection results kept for long texts; 0 turns the cache off.
  EngineBuilder& cache_budget(std::size_t bytes);

  // Fails only when compiling the builder's own rules document fails.
  [[nodiscard]] kelp::expected<std::shared_ptr<Engine>, RulesError> build();

 private:
  std::string format_ = "[{TYPE}_{N}]";
  bool fuzzy_ = false;
  std::variant<RulesFile, std::shared_ptr<const CompiledRules>> rules_;
  std::shared_ptr<const EntityRecognizer> recognizer_;
  std::shared_ptr<Vault> vault_;
  std::shared_ptr<Recorder> recorder_;
  std::size_t cache_budget_ = 32 * 1024 * 1024;
};

class Engine {
 public:
  static EngineBuilder builder() { return {}; }
  Engine(std::shared_ptr<const CompiledRules> rules, std::shared_ptr<Vault> vault,
         std::shared_ptr<Recorder> recorder, std::size_t cache_budget);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Text. A failed redaction returns no text: the caller decides whether to send the original
  // or to refuse; the recorder hears nothing of it. JSON in the text (the whole text, or objects
  // and arrays standing inside it) is redacted as redact_json redacts JSON text in a string: its
  // strings one by one, unescaped, written back over its own text. The matches are then those of
  // the text read as it stands (a value written with escapes is redacted but not among them).
  [[nodiscard]] kelp::expected<Redacted, Error> redact_text(const ScopeId& scope, std::string_view text) const;
  // Detection only: no vault, no recorder, no cache.
  [[nodiscard]] kelp::expected<std::vector<Match>, Error> scan(std::string_view text) const;
  // Never fails: placeholders without a value (unknown, invalid kind, vault failure) stay as
  // written; those that should have had one count as unresolved.
  Restored restore_text(const ScopeId& scope, std::string_view text) const;
  // `before`: the character just before `text` in the larger text it was cut from, if any (the
  // tolerant matcher judges a bare placeholder at the start by it).
  Restored restore_after(const ScopeId& scope, std::optional<char32_t> before, std::string_view text,
                         Insert insert = Insert::plain) const;

  // JSON, in place, under a key policy; numbers, booleans, null, skipped members and the member
  // names of the API's own structure are never changed. A string that holds a JSON object or
  // array (a tool's result, say) is redacted as JSON: its strings and member names are the
  // user's text, and it is written over its own text (text/json.h's write_over), unchanged when
  // nothing in it was. A member's string value is scanned as the value of that name, so that
  // "password" names a credential as it does in "password: ...". One pass spans the whole
  // document: a value met in several strings gets one placeholder, and the document's new values
  // are numbered in one vault call before any placeholder is written (a vault on disk commits
  // them together). On error nothing is written but member names already renamed. Write the
  // result with write_over over the body it was read from, so that what was not redacted goes
  // out as the client wrote it.
  [[nodiscard]] kelp::expected<Report, Error> redact_json(const ScopeId& scope, boost::json::value& value,
                                                          const KeyPolicy& policy) const;
  // A JSON request body redacted straight from its bytes: the same text, counts and vault contents
  // as parsing it, redact_json under `policy` and write_over would give, in one forward pass that
  // builds no document. Strings are scanned where they stand when they hold no escapes, and the
  // body is copied in runs between the strings that change. A body that is not JSON text fails
  // with the parser's message, as parsing it would.
  [[nodiscard]] kelp::expected<RedactedBody, BodyError> redact_body(const ScopeId& scope, std::string_view body,
                                                                    const KeyPolicy& policy) const;
  // The same for a body its caller read into a tape already: when the tape holds these very bytes
  // (JsonTape::holds), the pass walks it instead of reading the body again, and lets go of it as
  // its walk ends; any other tape is left alone and the body read anew.
  [[nodiscard]] kelp::expected<RedactedBody, BodyError> redact_body(const ScopeId& scope, std::string_view body,
                                                                    const KeyPolicy& policy, JsonTape&& read) const;
  // Detection only; counts every match. The value is not changed.
  [[nodiscard]] kelp::expected<Report, Error> scan_json(const boost::json::value& value,
                                                        const KeyPolicy& policy) const;
  Report restore_json(const ScopeId& scope, boost::json::value& value, const KeyPolicy& policy) const;

  std::shared_ptr<const CompiledRules> rules() const { return rules_.load(); }
  // Calls that took the old rules finish with them; the scan cache is emptied.
  void set_rules(CompiledRules compiled);
  void set_rules(std::shared_ptr<const CompiledRules> compiled);

  Vault& vault() const { return *vault_; }

 private:
  // The steps of the operations above, each on the rules snapshot its operation took. The
  // engine's own parts (streamed restoration) and its tests reach them through EngineSteps
  // (engine/engine_steps.h).
  friend struct EngineSteps;
  friend class BodyPass;
  // redact_body through a parsed document, for the rare bodies the forward pass leaves to the parser.
  [[nodiscard]] kelp::expected<RedactedBody, BodyError> redact_body_by_document(const ScopeId& scope,
                                                                                std::string_view body,
                                                                                const KeyPolicy& policy) const;

  // Whether a text to scan is checked for ill-formed UTF-8 (scan_full), or is known to be well
  // formed: the body pass has read every byte of what it scans already.
  enum class Utf8 : bool { check, valid };
  // Cached detection (texts of kMinCachedText bytes or more, when the cache is on and `cached`:
  // not where the caller keeps what comes of the text itself).
  [[nodiscard]] kelp::expected<std::shared_ptr<const Scanned>, Error> scanned(const CompiledRules& rules,
                                                                              std::string_view text,
                                                                              bool cached = true,
                                                                              Utf8 utf8 = Utf8::check) const;
  // One text redacted with a pass that may span several texts.
  [[nodiscard]] kelp::expected<RedactStep, Error> redact_with(const CompiledRules& rules, const ScopeId& scope,
                                                              std::string_view text, Pass& pass) const;
  // One string of redact_json: its matches are counted into `report` and noted in `batch`, to be
  // written once the batch is numbered; a member name is written at once (the walk renames its
  // member before it goes on). `name`: the member whose value the string is, if any.
  [[nodiscard]] kelp::expected<void, Error> redact_string(const CompiledRules& rules, const ScopeId& scope,
                                                          boost::json::string& string, StrKind kind, Report& report,
                                                          Batch& batch, std::string_view name = {}) const;
  // Reserves the batch's pasted placeholders, then numbers its new values in one vault call.
  [[nodiscard]] kelp::expected<void, Error> number(const CompiledRules& rules, const ScopeId& scope,
                                                   Batch& batch) const;
  // One string of restore_json, JSON text inside it restored as JSON; `body`: a string of the body
  // itself rather than of JSON text inside it.
  void restore_string(const CompiledRules& rules, const ScopeId& scope, boost::json::string& string, StrKind kind,
                      Report& report, bool body = true) const;
  // The findings of `text` as the value of a member named `name`: those of the text alone, and
  // what the detectors find of it in "name: text" besides. `cached`: as for scanned.
  [[nodiscard]] kelp::expected<std::shared_ptr<const Scanned>, Error> scanned_as(const CompiledRules& rules,
                                                                                 std::string_view name,
                                                                                 std::string_view text,
                                                                                 bool cached = true,
                                                                                 Utf8 utf8 = Utf8::check) const;
  // Appends the restored text to `out` and its counts to `report`.
  void restore_into(const CompiledRules& rules, const ScopeId& scope, std::optional<char32_t> before,
                    std::string_view text, Insert insert, std::string& out, Report& report) const;
  // Hands a finished pass to the recorder, one call per distinct value.
  void report(const Pass& pass) const;

  [[nodiscard]] kelp::expected<Scanned, Error> scan_full(const CompiledRules& rules, std::string_view text,
                                                         Utf8 utf8 = Utf8::check) const;
  // redact_with writing into `out` (only when something was found) and counting into `report`.
  [[nodiscard]] kelp::expected<std::shared_ptr<const Scanned>, Error> redact_into(const CompiledRules& rules,
                                                                                  const ScopeId& scope,
                                                                                  std::string_view text, Pass& pass,
                                                                                  std::string& out,
                                                                                  Report& report) const;

  std::shared_ptr<Vault> vault_;
  kelp::Holder<CompiledRules> rules_;
  std::shared_ptr<Recorder> recorder_;
  mutable ScanCache cache_;
};

}  // namespace kelp_engine
