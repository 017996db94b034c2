#include "engine/pass.h"

#include <functional>

namespace kelp_engine {

std::size_t Pass::KeyHash::operator()(const Key& k) const noexcept {
  const std::size_t h = std::hash<std::string_view>()(k.value);
  return h ^ (std::hash<std::string_view>()(k.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t Pass::add(const EntityKind& kind, std::string_view value, std::optional<std::string> placeholder) {
  const std::size_t i = seen_.size();
  seen_.emplace_back(Seen{std::string(value), std::move(placeholder), kind, 0});
  if (seen_.size() <= kUnindexed) return i;
  for (std::size_t k = index_.empty() ? 0 : i; k <= i; ++k) index_.emplace(Key{seen_[k].kind.name(), seen_[k].value}, k);
  return i;
}

std::optional<std::size_t> Pass::find(const EntityKind& kind, std::string_view value) const {
  if (seen_.size() <= kUnindexed || index_.empty()) {
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i].value == value && seen_[i].kind == kind) return i;
    }
    return std::nullopt;
  }
  const auto it = index_.find(Key{kind.name(), value});
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void Pass::forget_index() { decltype(index_)().swap(index_); }

bool Pass::reserve_once(const EntityKind& kind, std::uint64_t n) { return reserved_.emplace(kind, n).second; }

}  // namespace kelp_engine
