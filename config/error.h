#pragma once
// The one error of the configuration store; message() is the line the user sees.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "engine/rules_error.h"

namespace kelp_config {

class ConfigError {
 public:
  enum class Case : std::uint8_t { read, parse, policy_lock, rules, invalid, locked, write };

  // "{path}: {io error}"; `text` replaces the system's text when given.
  static ConfigError read(std::filesystem::path path, std::error_code ec, std::string text = {});
  // "{path}: {message}"; the path may be a pseudo-path such as "(rules)".
  static ConfigError parse(std::filesystem::path path, std::string message);
  // "policy lock \"{key}\": {message}"
  static ConfigError policy_lock(std::string key, std::string message);
  // "rules: {message}", with the rule compiler's message; the compiler's error is kept whole.
  static ConfigError rules(kelp_engine::RulesError error);
  // The message alone.
  static ConfigError invalid(std::string message);
  // "{path} is locked by the managed policy"
  static ConfigError locked(std::string dotted_path);
  // "writing {path}: {io error}"
  static ConfigError write(std::filesystem::path path, std::error_code ec, std::string text = {});

  Case which() const { return case_; }
  const std::filesystem::path& path() const { return path_; }
  // The lock key (policy_lock), the dotted path (locked) or the inner message.
  const std::string& key() const { return key_; }
  const std::string& detail() const { return detail_; }
  std::error_code io() const { return io_; }
  // Why the rules do not compile (rules only).
  const std::optional<kelp_engine::RulesError>& rules_error() const { return rules_error_; }

  std::string message() const;

 private:
  ConfigError(Case c) : case_(c) {}
  Case case_;
  std::filesystem::path path_;
  std::string key_;
  std::string detail_;  // message, or the I/O error's text
  std::error_code io_;
  std::optional<kelp_engine::RulesError> rules_error_;
};

}  // namespace kelp_config
