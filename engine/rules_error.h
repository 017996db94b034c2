#pragma once
// Why a rules document does not compile: one case per reason, with what its message needs.
#include <cstdint>
#include <string>

#include "engine/kind.h"

namespace kelp_engine {

// Why a document does not compile. message() is the text the user sees.
class RulesError {
 public:
  enum class Case : std::uint8_t { kind, regex, empty_term, phone_region, natid_locale, placeholder, version, ner };

  static RulesError kind(const InvalidKind& k) { return {Case::kind, k.text(), {}, 0}; }
  static RulesError regex(std::string rule_name, std::string message) {
    return {Case::regex, std::move(rule_name), std::move(message), 0};
  }
  static RulesError empty_term(std::size_t position) { return {Case::empty_term, {}, {}, position}; }
  static RulesError phone_region(std::string region) { return {Case::phone_region, std::move(region), {}, 0}; }
  static RulesError natid_locale(std::string locale) { return {Case::natid_locale, std::move(locale), {}, 0}; }
  static RulesError placeholder(std::string message) { return {Case::placeholder, std::move(message), {}, 0}; }
  static RulesError version(std::uint32_t v) { return {Case::version, {}, {}, v}; }
  static RulesError ner(std::string message) { return {Case::ner, std::move(message), {}, 0}; }

  Case which() const { return case_; }
  // The carried text: the refused kind, the rule name, region, locale, or the inner message of
  // placeholder and ner.
  const std::string& text() const { return text_; }
  // The regex facility's message (regex only).
  const std::string& detail() const { return detail_; }
  // The dictionary position (empty_term) or the version (version).
  std::uint64_t number() const { return number_; }

  std::string message() const;

 private:
  RulesError(Case c, std::string text, std::string detail, std::uint64_t n)
      : case_(c), text_(std::move(text)), detail_(std::move(detail)), number_(n) {}
  Case case_;
  std::string text_;
  std::string detail_;
  std::uint64_t number_;
};

}  // namespace kelp_engine
