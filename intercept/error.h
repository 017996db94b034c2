#pragma once
// The error of the certificate set-up, status and removal, of storing and loading the local
// certificate authority and of launching the desktop apps: a text shown to the user unchanged.
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kelp_intercept {

class Error {
 public:
  enum class Kind { message, not_supported };

  static Error msg(std::string text) { return Error(Kind::message, std::move(text)); }
  static Error not_supported() { return Error(Kind::not_supported, {}); }
  static Error io(const std::error_code& ec) { return msg(ec.message()); }

  Kind kind() const { return kind_; }
  // "Not supported on this system yet" for not_supported, else the text unchanged.
  std::string message() const { return kind_ == Kind::not_supported ? "Not supported on this system yet" : text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace kelp_intercept
