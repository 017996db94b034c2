#pragma once
// What the Word, PowerPoint and Excel readers share: the limit of the text they give, the clock of
// the read's time limit, and the unsigned numbers of their XML attributes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/doc_error.h"
#include "docs/limits.h"

namespace kelp_docs::types::office {

inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Characters (Unicode scalar values) of text one read may give.
inline constexpr std::size_t kMaxChars = 5'000'000;

inline DocError too_much_text() { return DocError::too_much_text(kMaxChars); }

// Characters in valid UTF-8: the bytes that start one.
inline std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The time limit of one read, measured from when it was started.
class Deadline {
 public:
  explicit Deadline(const Limits& limits) : started_(std::chrono::steady_clock::now()), timeout_(limits.timeout) {}
  bool passed() const { return std::chrono::steady_clock::now() - started_ > timeout_; }
  // Timeout with the limit's whole seconds.
  DocError error() const {
    return DocError::timeout(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()));
  }

 private:
  std::chrono::steady_clock::time_point started_;
  std::chrono::milliseconds timeout_;
};

// An optional "+" and one or more ASCII digits, nothing else, within 64 bits.
inline std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kelp_docs::types::office
