#pragma once
// The distinct values one redaction or scan request met (one text, or every string of one JSON
// document), and the recorder that hears of them when the request is done.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/kind.h"

namespace kelp_engine {

// One distinct value of a pass.
struct Seen {
  std::string value;                       // as it stood in the text
  std::optional<std::string> placeholder;  // absent when the value was only scanned
  EntityKind kind;
  std::size_t count = 0;
};

class Pass {
 public:
  Pass() = default;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Appends a Seen with count 0; the caller makes sure (kind, value) is not there yet.
  std::size_t add(const EntityKind& kind, std::string_view value, std::optional<std::string> placeholder);
  std::optional<std::size_t> find(const EntityKind& kind, std::string_view value) const;
  // Marks the placeholder (kind, n) found in the input as handled; false when it already was.
  bool reserve_once(const EntityKind& kind, std::uint64_t n);
  // Lets go of the index of the values, once they are all met (a large request's values take
  // hundreds of KiB of it, while the vault is yet to number them). find then looks them over one
  // by one, until add indexes them anew.
  void forget_index();

  Seen& operator[](std::size_t i) { return seen_[i]; }
  const std::deque<Seen>& seen() const { return seen_; }

 private:
  struct Key {
    std::string_view kind, value;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  // Up to this many values are looked for one by one: most texts hold a few, and an index would
  // cost them more than it saves.
  static constexpr std::size_t kUnindexed = 8;
  // A deque keeps its elements in place, so the index can view their texts.
  std::deque<Seen> seen_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;  // empty until there are more than kUnindexed
  std::set<std::pair<EntityKind, std::uint64_t>> reserved_;
};

// Told of every distinct value a finished pass handled (the proxy's list of recent matches).
// Called from many threads at once.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void matched(const EntityKind& kind, std::string_view value, const std::optional<std::string>& placeholder,
                       std::size_t count) = 0;
};

}  // namespace kelp_engine
