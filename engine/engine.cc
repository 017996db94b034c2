#include "engine/engine.h"

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "engine/allowlist.h"
#include "engine/detectors/secret.h"
#include "engine/engine_steps.h"
#include "engine/embedded_json.h"
#include "engine/redact_steps.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_engine {

namespace json = kelp_text::json;
namespace unicode = kelp_text::unicode;

namespace bj = boost::json;

namespace {

// The regular-expression engine and the detectors require valid UTF-8. Each byte of an
// ill-formed sequence is replaced by SUB (U+001A): like U+FFFD it is neither a word character nor
// white space, and unlike it it keeps every offset as it was, so findings and the text around
// them are cut from the original bytes, which pass through unchanged. The detectors also read
// Markdown emphasis with "_" as spaces (emphasis_runs), offsets kept likewise; placeholders are
// looked for in the text as written.
class Clean {
 public:
  // `known_valid`: the caller has read `text` as valid UTF-8 already.
  explicit Clean(std::string_view text, bool known_valid = false) : view_(text), scan_(text) {
    if (!known_valid && !unicode::valid_utf8(text)) {
      copy_.assign(text);
      for (std::size_t at = 0; at < text.size();) {
        std::size_t n = 0;
        const char32_t c = unicode::decode_at(text, at, &n);
        if (c == 0xFFFD && n == 1) copy_[at] = '\x1A';
        at += n;
      }
      view_ = scan_ = copy_;
    }
    if (view_.find('_') == std::string_view::npos) return;
    const auto runs = emphasis_runs(view_);
    if (runs.empty()) return;
    blanked_.assign(view_);
    for (const auto& [from, to] : runs) blanked_.replace(from, to - from, to - from, ' ');
    scan_ = blanked_;
  }
  // Valid UTF-8, as written.
  std::string_view view() const { return view_; }
  // What the detectors read.
  std::string_view scan() const { return scan_; }

 private:
  std::string copy_, blanked_;
  std::string_view view_, scan_;
};

bool has_letter(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
      ++at;
      continue;
    }
    std::size_t n = 0;
    const char32_t c = unicode::decode_at(text, at, &n);
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    at += n;
  }
  return false;
}

bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

struct Span {
  std::size_t start, end;
};

// Detection over a text with the spans of the placeholders already in it (sorted, disjoint).
// `unsearched` gets the bytes that detectors could not search.
kelp::expected<std::vector<Match>, Error> scan_tokens(const CompiledRules& rules, std::string_view text,
                                                      const std::vector<Span>& shields, std::size_t& unsearched) {
  std::vector<Candidate> cands;
  unsearched += search_all(rules.detectors, text, cands);
  if (rules.ner && has_letter(text)) {
    const NerStage& ner = *rules.ner;
    if (!ner.recognizer) return kelp::make_unexpected(Error::no_model());
    auto entities = ner.recognizer->recognize(text);
    if (!entities) return kelp::make_unexpected(Error::recognizer(std::move(entities.error())));
    for (const Entity& e : *entities) {
      if (!(e.start < e.end && e.end <= text.size() && on_boundary(text, e.start) && on_boundary(text, e.end))) continue;
      if (!(e.score >= ner.threshold) || !e.label) continue;  // NaN is below
      const auto kind = std::find_if(ner.kinds.begin(), ner.kinds.end(),
                                     [&](const EntityKind& k) { return k.name() == *e.label; });
      if (kind == ner.kinds.end()) continue;
      cands.push_back(Candidate{Source::ner(), *kind, e.start, e.end, priority::ner});
    }
  }
  if (!shields.empty()) {
    // A placeholder the text already holds is never redacted, nor any part of it.
    std::erase_if(cands, [&](const Candidate& c) {
      const auto it = std::partition_point(shields.begin(), shields.end(), [&](const Span& s) { return s.end <= c.start; });
      return it != shields.end() && it->start < c.end;
    });
  }
  std::vector<Candidate> kept = resolve_allowed(text, std::move(cands), rules.allowlist);
  std::vector<Match> matches;
  matches.reserve(kept.size());
  for (Candidate& c : kept) matches.push_back(Match{std::move(c.source), std::move(c.kind), c.start, c.end});
  return matches;
}

}  // namespace

// ---- building ----

EngineBuilder& EngineBuilder::placeholder_format(std::string tmpl) {
  format_ = std::move(tmpl);
  return *this;
}
EngineBuilder& EngineBuilder::fuzzy_restore(bool on) {
  fuzzy_ = on;
  return *this;
}
EngineBuilder& EngineBuilder::rules(RulesFile rules) {
  rules_ = std::move(rules);
  return *this;
}
EngineBuilder& EngineBuilder::compiled_rules(CompiledRules compiled) {
  rules_ = std::make_shared<const CompiledRules>(std::move(compiled));
  return *this;
}
EngineBuilder& EngineBuilder::compiled_rules(std::shared_ptr<const CompiledRules> compiled) {
  rules_ = std::move(compiled);
  return *this;
}
EngineBuilder& EngineBuilder::recognizer(std::shared_ptr<const EntityRecognizer> recognizer) {
  recognizer_ = std::move(recognizer);
  return *this;
}
EngineBuilder& EngineBuilder::vault(std::shared_ptr<Vault> vault) {
  vault_ = std::move(vault);
  return *this;
}
EngineBuilder& EngineBuilder::recorder(std::shared_ptr<Recorder> recorder) {
  recorder_ = std::move(recorder);
  return *this;
}
EngineBuilder& EngineBuilder::cache_budget(std::size_t bytes) {
  cache_budget_ = bytes;
  return *this;
}

kelp::expected<std::shared_ptr<Engine>, RulesError> EngineBuilder::build() {
  std::shared_ptr<const CompiledRules> compiled;
  if (auto* doc = std::get_if<RulesFile>(&rules_)) {
    auto c = CompiledRules::compile(*doc, EngineOptions{format_, fuzzy_}, recognizer_);
    if (!c) return kelp::make_unexpected(std::move(c.error()));
    compiled = std::make_shared<const CompiledRules>(std::move(*c));
  } else {
    compiled = std::get<std::shared_ptr<const CompiledRules>>(rules_);
  }
  auto vault = vault_ ? vault_ : std::make_shared<MemoryVault>();
  return std::make_shared<Engine>(std::move(compiled), std::move(vault), recorder_, cache_budget_);
}

Engine::Engine(std::shared_ptr<const CompiledRules> rules, std::shared_ptr<Vault> vault,
               std::shared_ptr<Recorder> recorder, std::size_t cache_budget)
    : vault_(std::move(vault)), rules_(std::move(rules)), recorder_(std::move(recorder)), cache_(cache_budget) {}

void Engine::set_rules(CompiledRules compiled) { set_rules(std::make_shared<const CompiledRules>(std::move(compiled))); }

void Engine::set_rules(std::shared_ptr<const CompiledRules> compiled) {
  rules_.store(std::move(compiled));
  cache_.clear();
}

// ---- scanning ----

kelp::expected<Scanned, Error> Engine::scan_full(const CompiledRules& rules, std::string_view text, Utf8 utf8) const {
  const Clean clean(text, utf8 == Utf8::valid);
  Scanned out;
  std::vector<Span> shields;
  rules.format.each_token(clean.view(), [&](const Token& t) {
    shields.push_back(Span{t.start, t.end});
    // the strict pattern admits only valid kind names; kept defensive all the same
    if (auto kind = EntityKind::make(t.kind)) out.tokens.emplace_back(std::move(*kind), t.n);
    return true;
  });
  auto matches = scan_tokens(rules, clean.scan(), shields, out.unsearched);
  if (!matches) return kelp::make_unexpected(std::move(matches.error()));
  out.matches = std::move(*matches);
  return out;
}

kelp::expected<std::shared_ptr<const Scanned>, Error> Engine::scanned(const CompiledRules& rules,
                                                                      std::string_view text, bool cached,
                                                                      Utf8 utf8) const {
  std::optional<ScanKey> key;
  if (cached && text.size() >= kMinCachedText && cache_.budget() != 0) {
    key = scan_key(rules.generation, text);
    if (key) {
      if (auto hit = cache_.get(*key)) return hit;
    }
  }
  auto full = scan_full(rules, text, utf8);
  if (!full) return kelp::make_unexpected(std::move(full.error()));
  // Most texts hold nothing: they share one empty result, so that a string costs no allocation.
  static const auto nothing = std::make_shared<const Scanned>();
  auto shared = full->matches.empty() && full->tokens.empty() && full->unsearched == 0
                    ? nothing
                    : std::make_shared<const Scanned>(std::move(*full));
  if (key) cache_.put(*key, shared);
  return shared;
}

kelp::expected<std::vector<Match>, Error> Engine::scan(std::string_view text) const {
  const auto rules = this->rules();
  const Clean clean(text);
  std::vector<Span> shields;
  rules->format.each_token(clean.view(), [&](const Token& t) {
    shields.push_back(Span{t.start, t.end});
    return true;
  });
  std::size_t unsearched = 0;
  return scan_tokens(*rules, clean.scan(), shields, unsearched);
}

// ---- redacting ----

kelp::expected<std::shared_ptr<const Scanned>, Error> Engine::scanned_as(const CompiledRules& rules,
                                                                         std::string_view name,
                                                                         std::string_view text, bool cached,
                                                                         Utf8 utf8) const {
  auto alone = scanned(rules, text, cached, utf8);
  if (!alone || name.empty() || !detect::secret::names_a_secret(name)) return alone;
  std::string joined;
  joined.reserve(name.size() + 2 + text.size());
  joined.append(name).append(": ").append(text);
  auto both = scanned(rules, joined, true, utf8);  // a name and its text, both read whole
  if (!both) return kelp::make_unexpected(std::move(both.error()));
  const std::size_t offset = name.size() + 2;
  std::vector<Match> named;
  for (const Match& m : (*both)->matches) {
    if (m.start >= offset) named.push_back(Match{m.source, m.kind, m.start - offset, m.end - offset});
  }
  const std::vector<Match>& own = (*alone)->matches;
  auto overlaps = [&](const Match& m) {
    return std::any_of(named.begin(), named.end(), [&](const Match& n) { return n.start < m.end && m.start < n.end; });
  };
  if (named.empty()) return alone;
  auto out = std::make_shared<Scanned>();
  out->tokens = (*alone)->tokens;
  out->unsearched = (*alone)->unsearched;
  out->matches = named;
  for (const Match& m : own) {
    if (!overlaps(m)) out->matches.push_back(m);
  }
  std::sort(out->matches.begin(), out->matches.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
  return std::shared_ptr<const Scanned>(std::move(out));
}

kelp::expected<void, Error> Engine::number(const CompiledRules& rules, const ScopeId& scope, Batch& batch) const {
  // A placeholder the user pasted keeps its number: when the vault knows no value for it, the
  // number is reserved so that it is never given to another value.
  for (const auto& [kind, n] : batch.pasted) {
    auto known = vault_->lookup(scope, kind, n);
    if (!known) return kelp::make_unexpected(Error::vault(std::move(known.error())));
    if (known->has_value()) continue;
    if (auto r = vault_->reserve(scope, kind, n); !r) return kelp::make_unexpected(Error::vault(std::move(r.error())));
  }
  batch.pasted.clear();
  if (batch.fresh.empty()) return {};
  std::vector<KindValue> values;
  values.reserve(batch.fresh.size());
  for (const std::size_t i : batch.fresh) values.push_back(KindValue{batch.pass[i].kind, batch.pass[i].value});
  auto numbers = vault_->get_or_create_all(scope, values);
  if (!numbers) return kelp::make_unexpected(Error::vault(std::move(numbers.error())));
  for (std::size_t k = 0; k < batch.fresh.size(); ++k) {
    Seen& seen = batch.pass[batch.fresh[k]];
    seen.placeholder = rules.format.format(seen.kind, (*numbers)[k]);
  }
  batch.fresh.clear();
  return {};
}

kelp::expected<std::shared_ptr<const Scanned>, Error> Engine::redact_into(const CompiledRules& rules,
                                                                          const ScopeId& scope, std::string_view text,
                                                                          Pass& pass, std::string& out,
                                                                          Report& report) const {
  auto scanned = scanned_as(rules, {}, text);
  if (!scanned) return kelp::make_unexpected(std::move(scanned.error()));
  const Scanned& s = **scanned;
  report.unsearched += s.unsearched;
  Batch batch(pass);
  batch.note(s, text, report);
  if (auto r = number(rules, scope, batch); !r) return kelp::make_unexpected(std::move(r.error()));
  if (!s.matches.empty()) batch.write(text, s, 0, out);
  return scanned;
}

kelp::expected<RedactStep, Error> Engine::redact_with(const CompiledRules& rules, const ScopeId& scope,
                                                      std::string_view text, Pass& pass) const {
  RedactStep step;
  std::string out;
  auto scanned = redact_into(rules, scope, text, pass, out, step.report);
  if (!scanned) return kelp::make_unexpected(std::move(scanned.error()));
  step.scanned = std::move(*scanned);
  if (!step.scanned->matches.empty()) step.text = std::move(out);
  return step;
}

kelp::expected<Redacted, Error> Engine::redact_text(const ScopeId& scope, std::string_view text) const {
  const auto rules = this->rules();
  Pass pass;
  // JSON standing in the text (a pasted API answer, a logged request) is read as JSON, as in a
  // string of a request body: read as text, a value written with escapes ("\u0040") would not be
  // seen, and an escape's letter would be glued to the value after it. Every object or array
  // starts with a bracket, so texts without one go straight to the scan.
  if (text.find_first_of("{[") != std::string_view::npos) {
    Redacted r;
    bj::string string(text);
    Batch batch(pass);
    if (auto ok = redact_string(*rules, scope, string, StrKind::text, r.report, batch); !ok) {
      return kelp::make_unexpected(std::move(ok.error()));
    }
    if (auto ok = number(*rules, scope, batch); !ok) return kelp::make_unexpected(std::move(ok.error()));
    if (auto ok = batch.write_all(); !ok) return kelp::make_unexpected(std::move(ok.error()));
    r.text.assign(string.data(), string.size());
    if (r.report.redacted == 0) {
      // Nothing found: no findings to list.
    } else if (batch.nested.empty() && batch.pieces.empty()) {
      // No JSON in it after all: one string scanned as it stands, its findings where they are.
      r.matches = batch.edits.front().scanned->matches;
    } else {
      // A value inside JSON has no place of its own in the text when it is written with escapes:
      // the findings listed are those of the text read as it stands.
      auto plain = scanned_as(*rules, {}, text);
      if (!plain) return kelp::make_unexpected(std::move(plain.error()));
      r.matches = (*plain)->matches;
    }
    report(pass);
    return r;
  }
  auto step = redact_with(*rules, scope, text, pass);
  if (!step) return kelp::make_unexpected(std::move(step.error()));
  report(pass);
  Redacted r;
  r.text = step->text ? std::move(*step->text) : std::string(text);
  r.matches = step->scanned->matches;
  r.report = std::move(step->report);
  return r;
}

void Engine::report(const Pass& pass) const {
  if (!recorder_) return;
  for (const Seen& s : pass.seen()) recorder_->matched(s.kind, s.value, s.placeholder, s.count);
}

// ---- restoring ----

void Engine::restore_into(const CompiledRules& rules, const ScopeId& scope, std::optional<char32_t> before,
                          std::string_view text, Insert insert, std::string& out, Report& report) const {
  const Clean clean(text);
  std::size_t at = 0;
  // One placeholder: its value when the vault has one, else the text as it stood.
  auto one = [&](std::string_view kind_text, std::uint64_t n, std::size_t start, std::size_t end, bool counts) {
    out.append(text.data() + at, start - at);
    at = end;
    if (auto kind = EntityKind::make(kind_text)) {
      auto value = vault_->lookup(scope, *kind, n);
      if (value && value->has_value()) {
        if (insert == Insert::json_string) {
          json::json_escape(**value, out);
        } else {
          out += **value;
        }
        ++report.restored;
        return;
      }
      if (!value) {
        // The answer is passed on with the placeholder in it; the failure must not go unseen.
        spdlog::warn("a {} placeholder is left as written: vault: {}", kind->name(), value.error().message);
      }
    }
    out.append(text.data() + start, end - start);
    if (counts) ++report.unresolved;
  };
  if (!rules.fuzzy) {
    rules.format.each_token(clean.view(), [&](const Token& t) {
      one(t.kind, t.n, t.start, t.end, true);
      return true;
    });
  } else {
    for (const FuzzyToken& t : rules.format.fuzzy_tokens_after(before, clean.view())) {
      one(t.kind, t.n, t.start, t.end, t.exact);
    }
  }
  out.append(text.data() + at, text.size() - at);
}

Restored Engine::restore_after(const ScopeId& scope, std::optional<char32_t> before, std::string_view text,
                               Insert insert) const {
  const auto rules = this->rules();
  Restored r;
  r.text.reserve(text.size());
  restore_into(*rules, scope, before, text, insert, r.text, r.report);
  return r;
}

Restored Engine::restore_text(const ScopeId& scope, std::string_view text) const {
  return restore_after(scope, std::nullopt, text, Insert::plain);
}

// ---- JSON ----

kelp::expected<void, Error> Engine::redact_string(const CompiledRules& rules, const ScopeId& scope, bj::string& string,
                                                  StrKind kind, Report& report, Batch& batch,
                                                  std::string_view name) const {
  const auto [inside, place] = batch.place();
  const std::string_view text(string.data(), string.size());
  if (auto doc = json_text(text, kind)) {
    const std::size_t n = batch.nested.size();
    batch.nested.push_back(Batch::Nested{inside == Batch::kBody ? &string : nullptr, {}});
    if (inside != Batch::kBody) batch.nested[inside].items.push_back({place, true, n});
    const std::size_t before = report.redacted;
    batch.inside = n;
    auto walked = walk(*doc, user_data(), [&](bj::string& s, StrKind k, std::string_view m) {
      return redact_string(rules, scope, s, k, report, batch, m);
    }, NameClash::fail, Numbers::visit);
    batch.inside = inside;
    if (!walked) return walked;
    // Nothing redacted in it, nor in any JSON text inside it: nothing to write.
    if (report.redacted == before) {
      batch.nested.resize(n);
      if (inside != Batch::kBody) batch.nested[inside].items.pop_back();
    }
    return {};
  }
  // JSON inside a string of the body: its pieces are redacted as strings of the body, the JSON
  // ones as JSON text. (Inside JSON text, a string is still scanned as text.)
  if (inside == Batch::kBody) {
    if (auto pieces = json_pieces(text, kind)) {
      const std::size_t before = report.redacted, me = batch.pieces.size();
      batch.pieces.push_back(Batch::Pieces{&string, std::make_unique<bj::array>(std::move(*pieces))});
      bj::array& all = *batch.pieces[me].pieces;
      for (bj::value& piece : all) {
        if (auto r = redact_string(rules, scope, piece.get_string(), StrKind::text, report, batch, name); !r) return r;
      }
      if (report.redacted == before) batch.pieces.resize(me);
      return {};
    }
  }
  if (kind == StrKind::number && !number_worth_scanning(rules, name, text)) return {};
  auto scanned = scanned_as(rules, name, text);
  if (!scanned) return kelp::make_unexpected(std::move(scanned.error()));
  if (kind == StrKind::number) scanned = whole_token(std::move(*scanned), text.size());
  const Scanned& s = **scanned;
  report.unsearched += s.unsearched;
  const std::size_t first = batch.slots.size();
  batch.note(s, text, report);
  if (s.matches.empty()) return {};
  Batch::Edit edit{inside == Batch::kBody ? &string : nullptr, std::move(*scanned), first, {}};
  if (kind == StrKind::name || kind == StrKind::number) {
    // The walk renames a member as soon as its name is visited, and turns a number into a string
    // once the visitor has changed its text, so these are numbered and written at once, with
    // every value met before them.
    if (auto r = number(rules, scope, batch); !r) return r;
    batch.apply(edit, string);
    if (inside == Batch::kBody) return {};
    edit.text.assign(string.data(), string.size());
    edit.scanned.reset();
  }
  if (inside != Batch::kBody) batch.nested[inside].items.push_back({place, false, batch.edits.size()});
  batch.edits.push_back(std::move(edit));
  return {};
}

kelp::expected<Report, Error> Engine::redact_json(const ScopeId& scope, bj::value& value,
                                                  const KeyPolicy& policy) const {
  const auto rules = this->rules();
  Report report;
  Pass pass;
  Batch batch(pass);
  auto walked = walk(value, policy, [&](bj::string& s, StrKind kind, std::string_view name) {
    return redact_string(*rules, scope, s, kind, report, batch, name);
  }, NameClash::fail, Numbers::visit);
  if (!walked) return kelp::make_unexpected(std::move(walked.error()));
  if (auto r = number(*rules, scope, batch); !r) return kelp::make_unexpected(std::move(r.error()));
  if (auto r = batch.write_all(); !r) return kelp::make_unexpected(std::move(r.error()));
  this->report(pass);
  return report;
}

kelp::expected<Report, Error> Engine::scan_json(const bj::value& value, const KeyPolicy& policy) const {
  const auto rules = this->rules();
  Report report;
  Pass pass;
  // JSON text is scanned string by string, as redact_string redacts it.
  auto visit = [&](auto& self, bj::string& s, StrKind kind, std::string_view name) -> kelp::expected<void, Error> {
    const std::string_view text(s.data(), s.size());
    if (auto doc = json_text(text, kind)) {
      return walk(*doc, user_data(), [&](bj::string& inner, StrKind k, std::string_view n) {
        return self(self, inner, k, n);
      }, NameClash::fail, Numbers::visit);
    }
    if (auto pieces = json_pieces(text, kind)) {
      for (bj::value& piece : *pieces) {
        if (auto r = self(self, piece.get_string(), StrKind::text, name); !r) return r;
      }
      return {};
    }
    if (kind == StrKind::number && !number_worth_scanning(*rules, name, text)) return {};
    auto scanned = scanned_as(*rules, name, text);
    if (!scanned) return kelp::make_unexpected(std::move(scanned.error()));
    if (kind == StrKind::number) scanned = whole_token(std::move(*scanned), text.size());
    report.unsearched += (*scanned)->unsearched;
    for (const Match& m : (*scanned)->matches) {
      report.count(m.kind);
      if (!recorder_) continue;
      const std::string_view v = text.substr(m.start, m.end - m.start);
      const auto found = pass.find(m.kind, v);
      ++pass[found ? *found : pass.add(m.kind, v, std::nullopt)].count;
    }
    return {};
  };
  // The visitor only reads, so the caller's value is walked as it is, without a copy.
  auto walked = walk(const_cast<bj::value&>(value), policy, [&](bj::string& s, StrKind kind, std::string_view name) {
    return visit(visit, s, kind, name);
  }, NameClash::fail, Numbers::visit);
  if (!walked) return kelp::make_unexpected(std::move(walked.error()));
  this->report(pass);
  return report;
}

void Engine::restore_string(const CompiledRules& rules, const ScopeId& scope, bj::string& string, StrKind kind,
                            Report& report, bool body) const {
  const std::string_view text(string.data(), string.size());
  std::string out;
  Report one;
  restore_into(rules, scope, std::nullopt, text, kind == StrKind::json ? Insert::json_string : Insert::plain, out, one);
  if (one.restored == 0) {
    report.merge(one);
    return;
  }
  // As redaction did: the strings of JSON text are restored one by one and the text written over
  // itself, so that a value is escaped as its own string needs, however deep it stands.
  if (auto doc = json_text(text, kind)) {
    Report inner;
    (void)walk(
        *doc, user_data(),
        [&](bj::string& s, StrKind k, std::string_view) -> kelp::expected<void, Error> {
          restore_string(rules, scope, s, k, inner, false);
          return {};
        },
        NameClash::keep);
    if (inner.restored != 0) string = json::write_over(text, *doc);
    report.merge(inner);
    return;
  }
  // JSON inside a string of the body (as redaction found it): a value restored into it is escaped
  // as its strings need.
  if (auto pieces = body && kind == StrKind::text ? json_pieces(text, kind) : std::nullopt) {
    Report inner;
    std::string joined;
    for (bj::value& piece : *pieces) {
      restore_string(rules, scope, piece.get_string(), StrKind::text, inner, true);
      joined.append(piece.get_string().data(), piece.get_string().size());
    }
    string = joined;
    report.merge(inner);
    return;
  }
  string = out;
  report.merge(one);
}

Report Engine::restore_json(const ScopeId& scope, bj::value& value, const KeyPolicy& policy) const {
  const auto rules = this->rules();  // one snapshot for the whole body
  Report report;
  (void)walk(
      value, policy,
      [&](bj::string& s, StrKind kind, std::string_view) -> kelp::expected<void, Error> {
        restore_string(*rules, scope, s, kind, report);
        return {};
      },
      NameClash::keep);
  return report;
}

}  // namespace kelp_engine
