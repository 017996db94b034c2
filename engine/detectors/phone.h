#pragma once
// Telephone numbers: a loose pattern proposes spans, cheap local rules drop dates, decimals and
// fragments of longer tokens, and the numbering-plan library judges the rest, once without a
// region for international numbers and otherwise once per configured region. Verdicts are cached.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/detect.h"
#include "platform/expected.h"

namespace kelp_engine::detect::phone {

// Whether a two-letter region code (upper case) is one of the numbering plan's regions.
bool known_region(std::string_view code);

class Phone final : public Detector {
 public:
  static constexpr std::size_t kCacheLimit = 4096;

  // Error: the first entry that names no region, as written.
  [[nodiscard]] static kelp::expected<std::unique_ptr<Phone>, std::string> make(
      const std::vector<std::string>& regions);

  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "phone"; }

  // The uncached verdict for one candidate text.
  bool check(std::string_view candidate) const;

  const std::vector<std::string>& regions() const { return regions_; }
  // How many candidate texts were handed to the numbering-plan library (for tests of the cache).
  std::size_t checks() const;
  std::size_t cache_size() const;

 private:
  explicit Phone(std::vector<std::string> regions) : regions_(std::move(regions)) {}
  bool verdict(std::string_view candidate) const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  std::vector<std::string> regions_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, bool, Hash, std::equal_to<>> cache_;
  mutable std::size_t checks_ = 0;
};

}  // namespace kelp_engine::detect::phone
