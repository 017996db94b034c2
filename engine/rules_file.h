#pragma once
// The rules document (rules.yaml): which built-in detectors run and with which options, the
// dictionary of fixed terms, the user's regex rules and the allowlist. Plain values: a copy is a
// deep copy. Reading accepts any value of the right shape; whether the values make sense (the
// version, kind names, regions, locales, the threshold, patterns) is decided by compilation.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace kelp_engine {

struct NoOptions {
  friend bool operator==(const NoOptions&, const NoOptions&) = default;
};

struct PhoneOptions {
  std::vector<std::string> regions{"US"};  // region codes
  friend bool operator==(const PhoneOptions&, const PhoneOptions&) = default;
};

struct IpOptions {
  bool include_private = true;  // also redact private-range addresses
  friend bool operator==(const IpOptions&, const IpOptions&) = default;
};

struct NatIdOptions {
  std::vector<std::string> locales{"US", "GB", "DE"};  // country codes
  friend bool operator==(const NatIdOptions&, const NatIdOptions&) = default;
};

struct NerOptions {
  float threshold = 0.8f;  // minimum confidence
  std::vector<std::string> kinds{"PERSON", "ORG", "LOCATION"};
  friend bool operator==(const NerOptions&, const NerOptions&) = default;
};

// The switch and options of one detector. Written forms put the options beside `enabled`.
template <class T>
struct Setting {
  bool enabled = true;
  T options{};
  friend bool operator==(const Setting&, const Setting&) = default;
};

struct Detectors {
  Setting<NoOptions> email{true, {}};
  Setting<PhoneOptions> phone{true, {}};
  Setting<NoOptions> card{true, {}};
  Setting<NoOptions> iban{true, {}};
  Setting<NoOptions> secret{true, {}};
  Setting<IpOptions> ip{true, {}};
  Setting<NoOptions> url{false, {}};
  Setting<NatIdOptions> natid{true, {}};
  Setting<NerOptions> ner{false, {}};
  friend bool operator==(const Detectors&, const Detectors&) = default;
};

// A fixed term, matched as a whole word. `kind` is written `type`.
struct DictionaryEntry {
  std::string term;
  std::string kind;
  bool match_case = false;
  friend bool operator==(const DictionaryEntry&, const DictionaryEntry&) = default;
};

// A user pattern; `name` is reported as the source of its matches. `kind` is written `type`.
struct RegexRule {
  std::string name;
  std::string kind;
  std::string pattern;
  friend bool operator==(const RegexRule&, const RegexRule&) = default;
};

struct RulesFile {
  std::uint32_t version = 1;
  Detectors detectors;
  std::vector<DictionaryEntry> dictionary;
  std::vector<RegexRule> regex;
  std::vector<std::string> allowlist;
  // Field by field; lists in order; `threshold` by floating-point equality (NaN != NaN).
  friend bool operator==(const RulesFile&, const RulesFile&) = default;
};

// The seven built-in allowlist entries, in order. The configuration library puts them in place of
// an allowlist that a rules document does not name; the record itself knows nothing of them.
std::vector<std::string> default_allowlist();

// Reading. All or nothing: the first refusal ends it and its text is the error. A YAML refusal
// carries the location and the line and column ("detectors.phone: invalid type: ... at line 3
// column 10"); a JSON refusal is the message alone. An empty text reads as the default document.
[[nodiscard]] kelp::expected<RulesFile, std::string> rules_from_yaml(std::string_view text);
[[nodiscard]] kelp::expected<RulesFile, std::string> rules_from_json(const boost::json::value& value);

// Writing: every record as a map with all its keys in key order; a setting always as a map with
// `enabled` first. The YAML text reads back to an equal record.
std::string rules_to_yaml(const RulesFile& rules);
boost::json::value rules_to_json(const RulesFile& rules);
boost::json::value detectors_to_json(const Detectors& detectors);
// Compact JSON (no whitespace) appended to `out`.
void write_rules_json(const RulesFile& rules, std::string& out);

// A 32-bit float in the shortest decimal form that reads back as the same float ("0.8", "2",
// "NaN", "inf", "-inf").
std::string shortest_float(float f);

}  // namespace kelp_engine
