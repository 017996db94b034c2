#include "engine/json_tape.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/json.h"
#include "text/unicode.h"

namespace kelp_engine {

namespace {

static_assert(std::endian::native == std::endian::little, "the byte scan reads words little-endian");

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t zero_in(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// The high bit of each of the eight bytes of `w` (little-endian) that may end a plain run inside a
// string: a quote, a backslash, a control character or a byte of a multi-byte character. The
// lowest bit set is always right (later ones may be wrong after a borrow), so the first such byte
// is found at once.
constexpr std::uint64_t special(std::uint64_t w) {
  return zero_in(w ^ ('"' * kOnes)) | zero_in(w ^ ('\\' * kOnes)) | ((w - 0x20 * kOnes) & ~w & kHighs) |
         (w & kHighs);
}

// The bytes after a backslash that make a two-byte escape as json_escape writes it.
constexpr std::array<bool, 256> kWrittenEscape = [] {
  std::array<bool, 256> t{};
  for (const char e : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) t[static_cast<unsigned char>(e)] = true;
  return t;
}();

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view t) : p_(t.data()), n_(t.size()) {}

  std::size_t skip(std::size_t at) const {
    while (at < n_ && white(p_[at])) ++at;
    return at;
  }

  // The end of the run of plain bytes inside a string from `i`: the first quote, backslash,
  // control character or byte of a multi-byte character, or the end of the text (or the last
  // few bytes before it, which the caller reads one at a time).
  // Two-byte escapes as json_escape writes them ("\/" is not) are passed over too, `escaped` set.
  std::size_t plain_run(std::size_t i, bool& escaped) const {
#if defined(__SSE2__)
    // Sixteen bytes at a time: one signed comparison finds the control characters and the bytes
    // of multi-byte characters together (both are below 0x20 as signed bytes).
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (i + 16 <= n_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
      if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) {
        i += static_cast<std::size_t>(std::countr_zero(mask));
        if (p_[i] != '\\' || i + 1 >= n_ || !kWrittenEscape[static_cast<unsigned char>(p_[i + 1])]) return i;
        escaped = true;
        i += 2;
        continue;
      }
      i += 16;
    }
#endif
    while (i + 8 <= n_) {
      std::uint64_t w;
      std::memcpy(&w, p_ + i, 8);
      if (const std::uint64_t s = special(w); s != 0) return i + static_cast<std::size_t>(std::countr_zero(s)) / 8;
      i += 8;
    }
    return i;
  }

  // `at` is on the opening quote; leaves it after the closing one. `as_written`: every escape is
  // as json_escape writes it.
  [[gnu::always_inline]] TapeRead string(std::size_t& at, bool& escaped, bool& as_written) const {
    escaped = false;
    as_written = true;
    std::size_t i = at + 1;
    for (;;) {
      i = plain_run(i, escaped);
      if (i >= n_) return TapeRead::invalid;
      const auto c = static_cast<unsigned char>(p_[i]);
      if (c == '"') {
        at = i + 1;
        return TapeRead::ok;
      }
      if (c == '\\') {
        escaped = true;
        if (i + 1 >= n_) return TapeRead::invalid;
        const char e = p_[i + 1];
        if (kWrittenEscape[static_cast<unsigned char>(e)]) {
          i += 2;
          continue;
        }
        if (e == '/') {
          as_written = false;
          i += 2;
          continue;
        }
        if (e != 'u' || i + 6 > n_) return TapeRead::invalid;
        const long u = kelp_text::json::hex4(p_ + i + 2);
        if (u < 0) return TapeRead::invalid;
        // json_escape writes "\u00" and two lower-case digits for the control characters that
        // have no short escape, and nothing else so.
        const char lo = p_[i + 5];
        if (u >= 0x20 || u == '\b' || u == '\t' || u == '\n' || u == '\f' || u == '\r' || (lo >= 'A' && lo <= 'F')) {
          as_written = false;
        }
        i += 6;
        if (u < 0xD800 || u > 0xDFFF) continue;
        // Only a high half followed by its low half is read here; the parser has its own words
        // for the rest.
        if (u > 0xDBFF || i + 6 > n_ || p_[i] != '\\' || p_[i + 1] != 'u') return TapeRead::unsure;
        const long low = kelp_text::json::hex4(p_ + i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return TapeRead::unsure;
        i += 6;
        continue;
      }
      if (c < 0x20) return TapeRead::invalid;
      if (c < 0x80) {
        ++i;
        continue;
      }
      const std::size_t len = kelp_text::unicode::utf8_sequence_len(reinterpret_cast<const unsigned char*>(p_) + i, n_ - i);
      if (len == 0) return TapeRead::invalid;
      i += len;
    }
  }

  TapeRead number(std::size_t& at) const {
    std::size_t i = at;
    if (i < n_ && p_[i] == '-') ++i;
    if (i >= n_) return TapeRead::invalid;
    if (p_[i] == '0') {
      ++i;
    } else if (digit(p_[i])) {
      while (i < n_ && digit(p_[i])) ++i;
    } else {
      return TapeRead::invalid;
    }
    if (i < n_ && p_[i] == '.') {
      ++i;
      if (i >= n_ || !digit(p_[i])) return TapeRead::invalid;
      while (i < n_ && digit(p_[i])) ++i;
    }
    if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
      ++i;
      if (i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
      const std::size_t from = i;
      while (i < n_ && digit(p_[i])) ++i;
      if (i == from) return TapeRead::invalid;
      // A long exponent may overflow in the parser, which then refuses the text.
      if (i - from > 4) return TapeRead::unsure;
    }
    at = i;
    return TapeRead::ok;
  }

  bool literal(std::size_t& at) const {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (n_ - at >= lit.size() && std::memcmp(p_ + at, lit.data(), lit.size()) == 0) {
        at += lit.size();
        return true;
      }
    }
    return false;
  }

 private:
  const char* p_;
  std::size_t n_;
};

}  // namespace

bool json_unescape(std::string_view inside, std::string& out) { return kelp_text::json::unescape_inside(inside, out); }

namespace {

std::atomic<std::uint64_t> tape_reads{0};

}  // namespace

std::uint64_t JsonTape::reads() { return tape_reads.load(std::memory_order_relaxed); }

TapeRead JsonTape::read(std::string_view text) {
  tape_reads.fetch_add(1, std::memory_order_relaxed);
  const TapeRead read = read_nodes(text);
  whole_ = read == TapeRead::ok;
  return read;
}

TapeRead JsonTape::read_nodes(std::string_view text) {
  text_ = text;
  nodes_.clear();
  open_.clear();
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return TapeRead::unsure;
  const Reader r(text);
  const std::size_t n = text.size();
  std::size_t at = r.skip(0);
  std::uint32_t ks = 0, ke = 0;
  bool kesc = false, kwritten = true;

  // Reads the member name at `at` and the colon after it into ks, ke, kesc.
  auto key = [&]() -> TapeRead {
    if (at >= n || text[at] != '"') return TapeRead::invalid;
    ks = static_cast<std::uint32_t>(at);
    if (auto s = r.string(at, kesc, kwritten); s != TapeRead::ok) return s;
    ke = static_cast<std::uint32_t>(at);
    at = r.skip(at);
    if (at >= n || text[at] != ':') return TapeRead::invalid;
    at = r.skip(at + 1);
    return TapeRead::ok;
  };

  // An object that names a member twice is read by the parser with one of them.
  auto distinct_names = [&](std::uint32_t object) {
    const TapeNode& o = nodes_[object];
    if (o.count < 2) return true;
    keys_.clear();
    key_text_.clear();
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // into key_text_, for escaped names
    for (std::uint32_t c = object + 1, k = 0; k < o.count; ++k, c = nodes_[c].next) {
      const TapeNode& m = nodes_[c];
      const std::string_view inside = bytes(m.key_start + 1, m.key_end - 1);
      if (!m.key_escaped) {
        keys_.push_back(inside);
        continue;
      }
      const std::size_t from = key_text_.size();
      json_unescape(inside, key_text_);
      keys_.push_back({});
      spans.emplace_back(keys_.size() - 1, from);
    }
    for (std::size_t s = 0; s < spans.size(); ++s) {
      const std::size_t to = s + 1 < spans.size() ? spans[s + 1].second : key_text_.size();
      keys_[spans[s].first] = std::string_view(key_text_).substr(spans[s].second, to - spans[s].second);
    }
    if (keys_.size() <= 16) {
      for (std::size_t a = 0; a < keys_.size(); ++a) {
        for (std::size_t b = a + 1; b < keys_.size(); ++b) {
          if (keys_[a] == keys_[b]) return false;
        }
      }
      return true;
    }
    std::sort(keys_.begin(), keys_.end());
    return std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end();
  };

  for (;;) {
    // A value at `at`.
    if (at >= n) return TapeRead::invalid;
    const auto me = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(
        TapeNode{static_cast<std::uint32_t>(at), 0, ks, ke, 0, 0, TapeTok::literal, false, kesc, true, kwritten});
    ks = ke = 0;
    kesc = false;
    kwritten = true;
    const char c = text[at];
    if (c == '"') {
      bool escaped = false, as_written = true;
      if (auto s = r.string(at, escaped, as_written); s != TapeRead::ok) return s;
      nodes_[me].tok = TapeTok::string;
      nodes_[me].escaped = escaped;
      nodes_[me].as_written = as_written;
    } else if (c == '{' || c == '[') {
      if (open_.size() >= kelp_text::json::kMaxDepth) return TapeRead::invalid;
      const bool object = c == '{';
      nodes_[me].tok = object ? TapeTok::object : TapeTok::array;
      at = r.skip(at + 1);
      if (at < n && text[at] == (object ? '}' : ']')) {
        ++at;
      } else {
        open_.push_back(me);
        if (object) {
          if (auto s = key(); s != TapeRead::ok) return s;
        }
        continue;
      }
    } else if (c == '-' || digit(c)) {
      if (auto s = r.number(at); s != TapeRead::ok) return s;
      nodes_[me].tok = TapeTok::number;
    } else if (!r.literal(at)) {
      return TapeRead::invalid;
    }
    nodes_[me].end = static_cast<std::uint32_t>(at);
    nodes_[me].next = me + 1;

    // The value is done: on to the next one of its container, or close containers.
    for (;;) {
      at = r.skip(at);
      if (open_.empty()) return at == n ? TapeRead::ok : TapeRead::invalid;
      const std::uint32_t parent = open_.back();
      TapeNode& p = nodes_[parent];
      ++p.count;
      if (at >= n) return TapeRead::invalid;
      const bool object = p.tok == TapeTok::object;
      if (text[at] == ',') {
        at = r.skip(at + 1);
        if (object) {
          if (auto s = key(); s != TapeRead::ok) return s;
        }
        break;
      }
      if (text[at] != (object ? '}' : ']')) return TapeRead::invalid;
      ++at;
      p.end = static_cast<std::uint32_t>(at);
      p.next = static_cast<std::uint32_t>(nodes_.size());
      open_.pop_back();
      if (object && !distinct_names(parent)) return TapeRead::unsure;
      // The container is a finished value of its own container, counted there next round.
    }
  }
}

}  // namespace kelp_engine
