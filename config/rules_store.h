#pragma once
// Rules files as the configuration store reads and saves them: rules.yaml, the policy's extra
// rules file, imported rules texts and JSON rules documents. On top of the rules document it adds
// one rule: a document that names no allowlist gets the built-in one, while one that names any
// list, even an empty one, keeps it.
#include <boost/json/fwd.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.h"
#include "config/paths.h"
#include "engine/rules_file.h"
#include "platform/expected.h"

namespace kelp_config {

using kelp_engine::default_allowlist;
using kelp_engine::RulesFile;

// The rules model's defaults with the built-in allowlist.
RulesFile default_rules();

// A rules text read strictly (located refusal texts); the built-in allowlist when the text names
// none (the key absent, empty or null).
[[nodiscard]] kelp::expected<RulesFile, std::string> rules_from_yaml(std::string_view text);
// A JSON rules document; the built-in allowlist when it has no "allowlist" member.
[[nodiscard]] kelp::expected<RulesFile, std::string> rules_from_json(const boost::json::value& value);

// None for a missing or blank file; a refusal is a parse error under the file's path.
[[nodiscard]] kelp::expected<std::optional<RulesFile>, ConfigError> read_rules(const std::filesystem::path& path);
// An imported rules text; a refusal is a parse error under the pseudo-path "(rules)".
[[nodiscard]] kelp::expected<RulesFile, ConfigError> parse_rules(std::string_view text);

// Writes rules.yaml in the configuration directory (mode 0600, replaced through a flushed
// temporary file); every failure is a write error naming rules.yaml.
[[nodiscard]] kelp::expected<void, ConfigError> save_rules(const Paths& paths, const RulesFile& rules);

// Sets "default" of the schema's "/properties/allowlist" object to the built-in allowlist.
void set_allowlist_default(boost::json::value& schema);

}  // namespace kelp_config
