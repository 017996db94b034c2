#pragma once
// The limits of one document read, built by each caller from the documents settings.
#include <chrono>
#include <cstdint>
#include <string>

namespace kelp_docs {

struct Limits {
  std::uint32_t max_pages = 100;
  std::uint64_t max_bytes = 25ull * 1048576;
  std::chrono::milliseconds timeout{15000};

  // "Limits { max_pages: 100, max_bytes: 26214400, timeout: 15000ms }". Part of the result-cache
  // key: any change of any limit gives another text.
  std::string printed() const;

  friend bool operator==(const Limits&, const Limits&) = default;
};

}  // namespace kelp_docs
