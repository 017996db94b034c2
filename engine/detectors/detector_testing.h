#pragma once
// Test helpers for detectors: run one over a text and compare its findings, with their exact
// byte ranges and kinds, against the values expected in text order.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine::detect::testing {

struct Found {
  std::string kind;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;
  friend bool operator==(const Found&, const Found&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << f.kind << "[" << f.start << "," << f.end << ")\"" << f.text << "\"";
  }
};

inline std::vector<Found> found(const Detector& d, std::string_view text) {
  std::vector<Candidate> out;
  d.find(text, out);
  std::vector<Found> r;
  for (const Candidate& c : out) {
    r.push_back({std::string(c.kind.name()), c.start, c.end, std::string(text.substr(c.start, c.end - c.start))});
  }
  return r;
}

// The expected findings: each value is looked for after the start of the previous one; a value
// listed twice in a row stands for two findings of the same span.
inline std::vector<Found> expected(std::string_view kind, std::string_view text, const std::vector<std::string>& values) {
  std::vector<Found> r;
  std::size_t from = 0;
  for (const std::string& v : values) {
    if (!r.empty() && r.back().text == v) {
      r.push_back(r.back());
      continue;
    }
    const std::size_t at = text.find(v, from);
    EXPECT_NE(at, std::string_view::npos) << "expected value not in text: " << v;
    if (at == std::string_view::npos) continue;
    r.push_back({std::string(kind), at, at + v.size(), v});
    from = at + 1;
  }
  return r;
}

}  // namespace kelp_engine::detect::testing
