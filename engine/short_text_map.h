#pragma once
// A map from short texts (up to 15 bytes, kept inside the map) to values, for what one request
// body asks again and again of the same few texts (its member names, the short values of the JSON
// that tools answer with): one flat table, open-addressed, where a node-based map hashed a key,
// followed a bucket's list and compared a string held elsewhere for every question. Private to
// the engine.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp_engine {

// Two words that cover every byte of a text of up to sixteen bytes (overlapping where it is
// shorter), which with its length tell it from any other such text: compared at once, where its
// bytes would be compared in a loop. Of a longer text, its first and last eight bytes.
struct TextWords {
  std::uint64_t a = 0, b = 0;
  bool operator==(const TextWords&) const = default;
};
inline TextWords text_words(std::string_view text) {
  const std::size_t n = text.size();
  const char* p = text.data();
  TextWords w;
  if (n >= 8) {
    std::memcpy(&w.a, p, 8);
    std::memcpy(&w.b, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    w.a = x;
    w.b = y;
  } else if (n > 0) {
    w.a = static_cast<unsigned char>(p[0]) | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
          std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
  }
  return w;
}

// `Hash` gives 64 bits of a text; any function will do (a poor one only costs time).
template <class V, class Hash>
class ShortTextMap {
 public:
  static constexpr std::size_t kMaxKey = 15;

  // The value of `key`, or null; a key longer than kMaxKey is never held.
  const V* find(std::string_view key) const {
    if (key.size() > kMaxKey || slots_.empty()) return nullptr;
    const std::uint64_t h = Hash()(key);
    const TextWords w = text_words(key);
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.size == kEmpty) return nullptr;
      if (s.hash == h && s.size == key.size() && s.words == w) return &s.value;
    }
  }

  // Holds `value` for `key`, which the map does not hold yet; false, holding nothing, for a key
  // longer than kMaxKey.
  bool insert(std::string_view key, V value) {
    if (key.size() > kMaxKey) return false;
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(Hash()(key), text_words(key), key.size(), std::move(value));
    ++used_;
    return true;
  }

  std::size_t size() const { return used_; }

  // Empty, its room given back.
  void release() {
    std::vector<Slot>().swap(slots_);
    used_ = 0;
  }

 private:
  static constexpr std::uint8_t kEmpty = 0xFF;
  // A key is told by its length and words.
  struct Slot {
    std::uint64_t hash = 0;
    TextWords words;
    std::uint8_t size = kEmpty;
    V value{};
  };

  std::size_t mask() const { return slots_.size() - 1; }

  void place(std::uint64_t h, TextWords w, std::size_t size, V value) {
    std::size_t i = h & mask();
    while (slots_[i].size != kEmpty) i = (i + 1) & mask();
    Slot& s = slots_[i];
    s.hash = h;
    s.words = w;
    s.size = static_cast<std::uint8_t>(size);
    s.value = std::move(value);
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    for (Slot& s : old) {
      if (s.size != kEmpty) place(s.hash, s.words, s.size, std::move(s.value));
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half used
  std::size_t used_ = 0;
};

}  // namespace kelp_engine
