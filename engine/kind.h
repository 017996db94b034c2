#pragma once
// The small vocabulary every detector and vault shares: the kind of a finding, where it came
// from, and the scope in which the vault numbers values.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.h"

namespace kelp_engine {

// A text refused as a kind; keeps a copy of the refused text.
class InvalidKind {
 public:
  explicit InvalidKind(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // "invalid type name "x": use 1 to 32 characters A-Z, 0-9 and _, starting with a letter"
  std::string message() const;

 private:
  std::string text_;
};

// The kind of a value ("EMAIL"): 1 to 32 bytes, A-Z first, then A-Z, 0-9 or "_".
// Copies share the text; equality and hashing are by the text.
class EntityKind {
 public:
  [[nodiscard]] static kelp::expected<EntityKind, InvalidKind> make(std::string_view text);
  static bool valid(std::string_view text);

  std::string_view name() const { return *text_; }
  const std::string& str() const { return *text_; }

  friend bool operator==(const EntityKind& a, const EntityKind& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend bool operator<(const EntityKind& a, const EntityKind& b) { return *a.text_ < *b.text_; }

 private:
  explicit EntityKind(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
  std::shared_ptr<const std::string> text_;
};

// The built-in kinds, made once.
namespace kinds {
const EntityKind& email();
const EntityKind& phone();
const EntityKind& card();
const EntityKind& iban();
const EntityKind& secret();
const EntityKind& ip();
const EntityKind& url();
const EntityKind& natid();
const EntityKind& person();
const EntityKind& org();
const EntityKind& location();
}  // namespace kinds

// Where a finding came from. A regex rule's finding carries the rule's (shared) name.
struct Source {
  enum class Type : std::uint8_t { dictionary, builtin, regex, ner };
  Type type = Type::builtin;
  std::shared_ptr<const std::string> rule;  // set for regex only

  static Source dictionary() { return {Type::dictionary, nullptr}; }
  static Source builtin() { return {Type::builtin, nullptr}; }
  static Source ner() { return {Type::ner, nullptr}; }
  static Source regex(std::shared_ptr<const std::string> name) { return {Type::regex, std::move(name)}; }

  friend bool operator==(const Source& a, const Source& b) {
    if (a.type != b.type) return false;
    if (a.type != Type::regex) return true;
    return (a.rule ? *a.rule : std::string()) == (b.rule ? *b.rule : std::string());
  }
};

// The namespace in which the vault numbers values: "profile:{name}" or "conv:{32 hex}".
class ScopeId {
 public:
  ScopeId() = default;
  static ScopeId profile(std::string_view name);
  // "conv:" and the first 16 bytes of HMAC-SHA-256(key, id) in lower-case hex.
  static ScopeId keyed(std::span<const std::uint8_t, 32> key, std::string_view conversation_id);
  // A scope as stored (the vault's own records); no check.
  static ScopeId from_text(std::string text) { ScopeId s; s.text_ = std::move(text); return s; }

  const std::string& str() const { return text_; }
  friend bool operator==(const ScopeId&, const ScopeId&) = default;
  friend bool operator<(const ScopeId& a, const ScopeId& b) { return a.text_ < b.text_; }

 private:
  std::string text_;
};

// One finding of the name model.
struct Entity {
  std::shared_ptr<const std::string> label;
  std::size_t start = 0;
  std::size_t end = 0;
  float score = 0;
};

// An error of the name model; its text is shown as it stands.
struct RecognizerError {
  std::string message;
};

// What the name-detection model offers the engine. Called from many threads at once.
class EntityRecognizer {
 public:
  virtual ~EntityRecognizer() = default;
  [[nodiscard]] virtual kelp::expected<std::vector<Entity>, RecognizerError> recognize(std::string_view text) const = 0;
};

}  // namespace kelp_engine

template <>
struct std::hash<kelp_engine::EntityKind> {
  std::size_t operator()(const kelp_engine::EntityKind& k) const noexcept {
    return std::hash<std::string_view>()(k.name());
  }
};
template <>
struct std::hash<kelp_engine::ScopeId> {
  std::size_t operator()(const kelp_engine::ScopeId& s) const noexcept { return std::hash<std::string>()(s.str()); }
};
