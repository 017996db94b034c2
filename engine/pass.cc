#include "engine/pass.h"

#include <functional>

namespace kelp_engine {

std::size_t Pass::KeyHash::operator()(const Key& k) const noexcept {
  const std::size_t h = std::hash<std::string_view>()(k.value);
  return h ^ (std::hash<std::string_view>()(k.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t Pass::add(const EntityKind& kind, std::string_view value, std::optional<std::string> placeholder) {
  const std::size_t i = seen_.size();
  Seen& s = seen_.emplace_back(Seen{std::string(value), std::move(placeholder), kind, 0});
  index_.emplace(Key{s.kind.name(), s.value}, i);
  return i;
}

std::optional<std::size_t> Pass::find(const EntityKind& kind, std::string_view value) const {
  const auto it = index_.find(Key{kind.name(), value});
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

bool Pass::reserve_once(const EntityKind& kind, std::uint64_t n) { return reserved_.emplace(kind, n).second; }

}  // namespace kelp_engine
