#pragma once
// Web addresses (http and https), less trailing punctuation, except local ones.
#include <string_view>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine::detect::url {

// The host of a web address: after "://", before the path, query or fragment, after any user
// information, without the port; the inside of brackets for an IPv6 host.
std::string_view host(std::string_view url);
// The end of `url` once trailing punctuation and unbalanced closing brackets are dropped.
std::size_t trimmed_end(std::string_view url);

class Url final : public Detector {
 public:
  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "url"; }
};

}  // namespace kelp_engine::detect::url
