#pragma once
// What the engine's operations give back: the findings of a text, the counts of an operation,
// and the redacted or restored text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/kind.h"

namespace kelp_engine {

// One finding that is (or would be) redacted: a byte range of the scanned text.
struct Match {
  Source source;
  EntityKind kind;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The counts of one operation, or of several merged.
struct Report {
  std::size_t redacted = 0;  // every occurrence replaced (or found, when only scanning)
  std::map<std::string, std::size_t, std::less<>> kinds;  // the same per kind text
  std::size_t restored = 0;
  std::size_t unresolved = 0;  // placeholders left as written that should have had a value
  // Bytes of the scanned texts that a user's regular-expression rule could not search (its match
  // or heap budget ran out there), summed over the rules. A value there may have gone out
  // unredacted: the status shows it, and a caller that fails closed refuses when it is not 0.
  std::size_t unsearched = 0;

  void merge(const Report& other);
  void count(const EntityKind& kind, std::size_t n = 1);
  friend bool operator==(const Report&, const Report&) = default;
};

// The detection result of one text, shared read-only (the scan cache keeps it).
struct Scanned {
  std::vector<Match> matches;  // by start
  // Every valid placeholder already in the text, in text order.
  std::vector<std::pair<EntityKind, std::uint64_t>> tokens;
  std::size_t unsearched = 0;  // as in Report
};

struct Redacted {
  std::string text;
  std::vector<Match> matches;  // offsets into the text before redaction
  Report report;
};

struct Restored {
  std::string text;
  Report report;  // restored and unresolved only
};

}  // namespace kelp_engine
