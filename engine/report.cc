#include "engine/report.h"

namespace kelp_engine {

void Report::merge(const Report& other) {
  redacted += other.redacted;
  restored += other.restored;
  unresolved += other.unresolved;
  unsearched += other.unsearched;
  for (const auto& [kind, n] : other.kinds) kinds[kind] += n;
}

void Report::count(const EntityKind& kind, std::size_t n) {
  redacted += n;
  auto it = kinds.find(kind.name());
  if (it == kinds.end()) it = kinds.emplace(kind.str(), 0).first;
  it->second += n;
}

}  // namespace kelp_engine
