#include "engine/aho_corasick.h"

#include <algorithm>
#include <utility>

namespace kelp_engine {

AhoCorasick::AhoCorasick(const std::vector<std::string>& patterns, bool ascii_case_insensitive,
                         std::size_t max_dense_entries)
    : fold_(ascii_case_insensitive) {
  // The trie first, with growable edge lists; flattened into sorted arrays below.
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> edges(1);
  std::vector<std::vector<std::uint32_t>> own(1);
  lengths_.reserve(patterns.size());
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const std::string& pat = patterns[p];
    lengths_.push_back(static_cast<std::uint32_t>(pat.size()));
    if (pat.empty()) continue;
    std::uint32_t s = 0;
    for (const char ch : pat) {
      const unsigned char c = fold(static_cast<unsigned char>(ch));
      auto& es = edges[s];
      auto it = std::find_if(es.begin(), es.end(), [c](const auto& e) { return e.first == c; });
      if (it != es.end()) {
        s = it->second;
        continue;
      }
      const auto t = static_cast<std::uint32_t>(edges.size());
      es.emplace_back(c, t);
      edges.emplace_back();
      own.emplace_back();
      s = t;
    }
    own[s].push_back(static_cast<std::uint32_t>(p));
  }

  states_.resize(edges.size());
  for (std::size_t s = 0; s < edges.size(); ++s) {
    auto& es = edges[s];
    std::sort(es.begin(), es.end());
    State& st = states_[s];
    st.edge_begin = static_cast<std::uint32_t>(labels_.size());
    for (const auto& [c, t] : es) {
      labels_.push_back(c);
      targets_.push_back(t);
    }
    st.edge_end = static_cast<std::uint32_t>(labels_.size());
    st.out_begin = static_cast<std::uint32_t>(outputs_.size());
    outputs_.insert(outputs_.end(), own[s].begin(), own[s].end());
    st.out_end = static_cast<std::uint32_t>(outputs_.size());
  }
  std::fill(std::begin(root_), std::end(root_), 0u);
  for (const auto& [c, t] : edges[0]) root_[c] = t;

  // Failure and output links, breadth first so that every shorter suffix is done before it is used.
  std::vector<std::uint32_t> queue;
  queue.reserve(states_.size());
  for (const auto& [c, t] : edges[0]) {
    states_[t].fail = 0;
    states_[t].out_link = kNone;
    queue.push_back(t);
  }
  for (std::size_t qi = 0; qi < queue.size(); ++qi) {
    const std::uint32_t s = queue[qi];
    for (std::uint32_t e = states_[s].edge_begin; e < states_[s].edge_end; ++e) {
      const unsigned char c = labels_[e];
      const std::uint32_t t = targets_[e];
      const std::uint32_t f = step(states_[s].fail, c);
      states_[t].fail = f;
      states_[t].out_link = states_[f].out_end > states_[f].out_begin ? f : states_[f].out_link;
      queue.push_back(t);
    }
  }

  // Byte classes: every label byte gets a class of its own (both cases of a folded letter share
  // it); all other bytes share class 0, on which every state falls back to the root.
  std::uint8_t label_class[256] = {};
  for (const unsigned char c : labels_) {
    if (label_class[c] == 0) label_class[c] = static_cast<std::uint8_t>(classes_++);
  }
  if (classes_ > 255 || states_.size() * classes_ > max_dense_entries) {
    classes_ = 1;
    return;
  }
  for (int b = 0; b < 256; ++b) class_[b] = label_class[fold(static_cast<unsigned char>(b))];
  std::vector<unsigned char> class_byte(classes_, 0);
  for (int c = 0; c < 256; ++c)
    if (label_class[c]) class_byte[label_class[c]] = static_cast<unsigned char>(c);
  dfa_.assign(states_.size() * classes_, 0);
  // Breadth first again: a state's missing transitions are those of its failure state, done before.
  std::vector<std::uint32_t> order{0};
  order.insert(order.end(), queue.begin(), queue.end());
  for (const std::uint32_t s : order) {
    std::uint32_t* row = dfa_.data() + static_cast<std::size_t>(s) * classes_;
    const std::uint32_t* fail_row = dfa_.data() + static_cast<std::size_t>(states_[s].fail) * classes_;
    for (std::size_t k = 1; k < classes_; ++k) {
      const unsigned char c = class_byte[k];
      const std::uint32_t t = s == 0 ? root_[c] : child(s, c);
      row[k] = t != kNone ? t : (s == 0 ? 0 : fail_row[k]);
    }
  }
}

std::uint32_t AhoCorasick::child(std::uint32_t s, unsigned char c) const {
  const State& st = states_[s];
  const auto* b = labels_.data() + st.edge_begin;
  const auto* e = labels_.data() + st.edge_end;
  if (e - b <= 8) {
    for (const auto* p = b; p != e; ++p)
      if (*p == c) return targets_[static_cast<std::size_t>(p - labels_.data())];
    return kNone;
  }
  const auto* p = std::lower_bound(b, e, c);
  if (p == e || *p != c) return kNone;
  return targets_[static_cast<std::size_t>(p - labels_.data())];
}

}  // namespace kelp_engine
