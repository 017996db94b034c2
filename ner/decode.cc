#include "ner/decode.h"

#include <unicode/uchar.h>

#include <cmath>

#include "text/unicode.h"

namespace kelp_ner::model {
namespace {

namespace uni = kelp_text::unicode;

struct Open {
  const kelp_engine::EntityKind* kind = nullptr;
  std::size_t start = 0;
  std::size_t end = 0;
  float sum = 0;
  std::size_t words = 0;
};

bool is_lower(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 0xAA && u_isULowercase(static_cast<UChar32>(c)));
}

bool is_upper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && u_isUUppercase(static_cast<UChar32>(c)));
}

bool is_alphabetic(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0x80 && u_isUAlphabetic(static_cast<UChar32>(c)));
}

}  // namespace

std::vector<kelp_engine::Entity> decode(const Chunk& chunk, std::span<const float> scores, std::size_t columns,
                                        std::span<const Label> labels) {
  std::vector<kelp_engine::Entity> out;
  const std::size_t n_labels = labels.size();
  if (n_labels == 0) return out;
  const Encoding& e = chunk.encoding;
  Open open;
  bool is_open = false;
  std::int32_t last_word = -1;
  bool word_started = false;
  auto close = [&] {
    if (!is_open) return;
    out.push_back(kelp_engine::Entity{label_text(*open.kind), open.start, open.end,
                                      open.sum / static_cast<float>(open.words)});
    is_open = false;
  };
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e.special[i] != 0 || e.words[i] < 0 || i >= columns) continue;
    if (word_started && e.words[i] == last_word) {
      if (is_open) open.end = std::max(open.end, e.ends[i]);
      continue;
    }
    word_started = true;
    last_word = e.words[i];
    const float* s = scores.data() + i * n_labels;
    std::size_t best = 0;
    for (std::size_t j = 1; j < n_labels; ++j) {
      if (s[j] > s[best]) best = j;
    }
    const float m = s[best];
    float sum = 0;
    for (std::size_t j = 0; j < n_labels; ++j) sum += std::exp(s[j] - m);
    const float p = 1.0f / sum;
    const Label& label = labels[best];
    if (!label.kind) {
      close();
      continue;
    }
    if (is_open && !label.begins && *open.kind == *label.kind) {
      open.end = e.ends[i];
      open.sum += p;
      ++open.words;
      continue;
    }
    close();
    open = Open{&*label.kind, e.starts[i], e.ends[i], p, 1};
    is_open = true;
  }
  close();
  return out;
}

std::optional<kelp_engine::Entity> plausible_name(const kelp_engine::Entity& entity, std::string_view text,
                                                  std::size_t piece_start) {
  std::size_t start = piece_start + entity.start;
  std::size_t end = piece_start + entity.end;
  if (start > end || end > text.size()) return std::nullopt;
  for (;;) {
    while (end > start) {
      const std::size_t b = uni::floor_boundary(text, end - 1);
      if (b < start || !uni::is_white_space(uni::decode_at(text, b))) break;
      end = b;
    }
    if (end <= start) return std::nullopt;
    // the last white space of the span
    std::size_t ws = std::string_view::npos, ws_len = 0;
    for (std::size_t p = start; p < end;) {
      std::size_t len = 1;
      char32_t c = uni::decode_at(text, p, &len);
      if (uni::is_white_space(c)) {
        ws = p;
        ws_len = len;
      }
      p += len;
    }
    if (ws == std::string_view::npos) break;
    std::size_t w = ws + ws_len;
    std::size_t len = 1;
    while (w < end && uni::is_white_space(uni::decode_at(text, w, &len))) w += len;
    if (w >= end) break;
    if (!is_lower(uni::decode_at(text, w))) break;
    end = ws;
  }
  kelp_engine::Entity out{entity.label, start, end, entity.score};
  // several words stay; one word is checked for the shapes of identifiers and acronyms
  std::size_t alphabetic = 0, upper = 0;
  bool camel = false;
  char32_t prev = uni::kNone;
  for (std::size_t p = start; p < end;) {
    std::size_t len = 1;
    char32_t c = uni::decode_at(text, p, &len);
    if (uni::is_white_space(c)) return out;
    if (is_alphabetic(c)) {
      ++alphabetic;
      if (is_upper(c)) ++upper;
    }
    if (prev != uni::kNone && is_lower(prev) && is_upper(c)) camel = true;
    prev = c;
    p += len;
  }
  if (camel || (alphabetic >= 2 && upper == alphabetic)) return std::nullopt;
  return out;
}

}  // namespace kelp_ner::model
