#include "config/error.h"

#include "text/quote.h"

namespace kelp_config {

ConfigError ConfigError::read(std::filesystem::path path, std::error_code ec, std::string text) {
  ConfigError e(Case::read);
  e.path_ = std::move(path);
  e.io_ = ec;
  e.detail_ = text.empty() ? ec.message() : std::move(text);
  return e;
}

ConfigError ConfigError::parse(std::filesystem::path path, std::string message) {
  ConfigError e(Case::parse);
  e.path_ = std::move(path);
  e.detail_ = std::move(message);
  return e;
}

ConfigError ConfigError::policy_lock(std::string key, std::string message) {
  ConfigError e(Case::policy_lock);
  e.key_ = std::move(key);
  e.detail_ = std::move(message);
  return e;
}

ConfigError ConfigError::rules(kelp_engine::RulesError error) {
  ConfigError e(Case::rules);
  e.detail_ = error.message();
  e.rules_error_ = std::move(error);
  return e;
}

ConfigError ConfigError::invalid(std::string message) {
  ConfigError e(Case::invalid);
  e.detail_ = std::move(message);
  return e;
}

ConfigError ConfigError::locked(std::string dotted_path) {
  ConfigError e(Case::locked);
  e.key_ = std::move(dotted_path);
  return e;
}

ConfigError ConfigError::write(std::filesystem::path path, std::error_code ec, std::string text) {
  ConfigError e(Case::write);
  e.path_ = std::move(path);
  e.io_ = ec;
  e.detail_ = text.empty() ? ec.message() : std::move(text);
  return e;
}

std::string ConfigError::message() const {
  switch (case_) {
    case Case::read:
    case Case::parse: return path_.string() + ": " + detail_;
    case Case::policy_lock: return "policy lock " + kelp_text::quoted(key_) + ": " + detail_;
    case Case::rules: return "rules: " + detail_;
    case Case::invalid: return detail_;
    case Case::locked: return key_ + " is locked by the managed policy";
    case Case::write: return "writing " + path_.string() + ": " + detail_;
  }
  return detail_;
}

}  // namespace kelp_config
