#include "engine/vault.h"

#include <algorithm>
#include <chrono>

#include "engine/placeholder.h"

namespace kelp_engine {

namespace {
std::size_t mix(std::size_t a, std::size_t b) { return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)); }
}  // namespace

std::size_t MemoryVault::Hash::operator()(const PairKey& k) const { return (*this)(PairRef{k.scope, k.kind}); }
std::size_t MemoryVault::Hash::operator()(const PairRef& k) const {
  using H = std::hash<std::string_view>;
  return mix(H()(k.scope), H()(k.kind));
}
std::size_t MemoryVault::Hash::operator()(const ValueRef& k) const {
  using H = std::hash<std::string_view>;
  return mix(mix(H()(k.scope), H()(k.kind)), H()(k.value));
}
std::size_t MemoryVault::Hash::operator()(const NumberKey& k) const {
  return mix(mix(std::hash<std::string>()(k.scope), std::hash<std::string>()(k.kind)), std::hash<std::uint64_t>()(k.n));
}

VaultError VaultError::exhausted(const EntityKind& kind) {
  return {Kind::exhausted, "no placeholder numbers left for " + kind.str() + " in this scope"};
}

std::int64_t vault_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

kelp::expected<std::vector<std::uint64_t>, VaultError> Vault::get_or_create_all(const ScopeId& scope,
                                                                             std::span<const KindValue> values) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(values.size());
  for (const KindValue& v : values) {
    auto n = get_or_create(scope, v.kind, v.value);
    if (!n) return kelp::make_unexpected(std::move(n.error()));
    numbers.push_back(*n);
  }
  return numbers;
}

ReserveAs reserve_as(std::uint64_t counter, std::uint64_t n) {
  if (n <= counter || n > kMaxPlaceholderNumber) return ReserveAs::nothing;
  if (n <= kReserveCeiling && n - counter <= kFarReservation) return ReserveAs::counter;
  return ReserveAs::far;
}

kelp::expected<std::uint64_t, VaultError> MemoryVault::get_or_create(const ScopeId& scope, const EntityKind& kind,
                                                                    std::string_view value) {
  std::lock_guard lock(mu_);
  return number_locked(scope, kind, value);
}

kelp::expected<std::vector<std::uint64_t>, VaultError> MemoryVault::get_or_create_all(const ScopeId& scope,
                                                                                   std::span<const KindValue> values) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(values.size());
  std::lock_guard lock(mu_);
  for (const KindValue& v : values) {
    auto n = number_locked(scope, v.kind, v.value);
    if (!n) return kelp::make_unexpected(std::move(n.error()));
    numbers.push_back(*n);
  }
  return numbers;
}

kelp::expected<std::uint64_t, VaultError> MemoryVault::number_locked(const ScopeId& scope, const EntityKind& kind,
                                                                    std::string_view value) {
  if (auto it = by_value_.find(ValueRef{scope.str(), kind.str(), value}); it != by_value_.end()) return it->second;
  auto pair = counters_.find(PairRef{scope.str(), kind.str()});
  if (pair == counters_.end()) pair = counters_.emplace(PairKey{scope.str(), kind.str()}, 0).first;
  std::uint64_t& counter = pair->second;
  const auto far = far_.find(PairRef{scope.str(), kind.str()});
  std::uint64_t n = counter;
  do {
    if (n >= kMaxPlaceholderNumber) {
      counter = n;  // past the far numbers skipped (and forgotten) on the way
      return kelp::make_unexpected(VaultError::exhausted(kind));
    }
    ++n;
  } while (far != far_.end() && far->second.erase(n) != 0);
  counter = n;
  if (far != far_.end() && far->second.empty()) far_.erase(far);
  // The value is new to the pair and n is past its counter: both entries are new, but for a
  // counter put back by a test.
  auto [at, fresh] = by_number_.try_emplace(NumberKey{scope.str(), kind.str(), n}, value);
  if (fresh) by_value_.emplace(ValueRef{at->first.scope, at->first.kind, at->second}, n);
  else put(scope.str(), kind.str(), n, value);
  created_.push_back(vault_now());
  return n;
}

void MemoryVault::put(const std::string& scope, const std::string& kind, std::uint64_t n, std::string_view value) {
  auto [at, fresh] = by_number_.try_emplace(NumberKey{scope, kind, n});
  // Whatever views the entry's value goes before it changes.
  if (!fresh) {
    if (auto old = by_value_.find(ValueRef{scope, kind, at->second}); old != by_value_.end() && old->second == n) {
      by_value_.erase(old);
    }
  }
  if (auto old = by_value_.find(ValueRef{scope, kind, value}); old != by_value_.end()) by_value_.erase(old);
  at->second.assign(value);
  by_value_.emplace(ValueRef{at->first.scope, at->first.kind, at->second}, n);
}

kelp::expected<std::optional<std::string>, VaultError> MemoryVault::lookup(const ScopeId& scope, const EntityKind& kind,
                                                                          std::uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = by_number_.find(NumberKey{scope.str(), kind.str(), n});
  if (it == by_number_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

kelp::expected<void, VaultError> MemoryVault::reserve(const ScopeId& scope, const EntityKind& kind, std::uint64_t n) {
  if (n > kMaxPlaceholderNumber) return {};
  std::lock_guard lock(mu_);
  PairKey pair{scope.str(), kind.str()};
  std::uint64_t& counter = counters_[pair];  // even a far reservation puts the scope in use
  switch (reserve_as(counter, n)) {
    case ReserveAs::nothing: break;
    case ReserveAs::counter:
      if (auto far = far_.find(pair); far != far_.end()) {
        if (far->second.contains(n)) break;  // held far already: it stays so
        far->second.erase(far->second.begin(), far->second.upper_bound(n));
        if (far->second.empty()) far_.erase(far);
      }
      counter = n;
      break;
    case ReserveAs::far: {
      std::set<std::uint64_t>& far = far_[std::move(pair)];
      if (far.size() < kFarReservations) far.insert(n);
      break;
    }
  }
  return {};
}

void MemoryVault::set_last_for_testing(const ScopeId& scope, const EntityKind& kind, std::uint64_t last) {
  std::lock_guard lock(mu_);
  counters_[PairKey{scope.str(), kind.str()}] = last;
}

std::size_t MemoryVault::len() const {
  std::lock_guard lock(mu_);
  return by_number_.size();
}

std::optional<std::int64_t> MemoryVault::oldest_created_at() const {
  std::lock_guard lock(mu_);
  if (created_.empty()) return std::nullopt;
  return *std::min_element(created_.begin(), created_.end());
}

bool MemoryVault::adopt(const ScopeId& from, const ScopeId& to) {
  if (from == to) return false;
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : counters_) {
    if (k.scope == to.str()) return false;
  }
  std::vector<std::pair<std::string, std::uint64_t>> counters;
  for (const auto& [k, v] : counters_) {
    if (k.scope == from.str()) counters.emplace_back(k.kind, v);
  }
  std::vector<std::pair<NumberKey, std::string>> values;
  for (const auto& [k, v] : by_number_) {
    if (k.scope == from.str()) values.emplace_back(k, v);
  }
  std::vector<std::pair<std::string, std::set<std::uint64_t>>> far;
  for (const auto& [k, v] : far_) {
    if (k.scope == from.str()) far.emplace_back(k.kind, v);
  }
  for (auto& [kind, last] : counters) counters_[PairKey{to.str(), kind}] = last;
  for (auto& [kind, numbers] : far) far_[PairKey{to.str(), kind}] = std::move(numbers);
  const std::int64_t now = vault_now();
  for (auto& [k, v] : values) {
    put(to.str(), k.kind, k.n, v);
    created_.push_back(now);
  }
  return true;
}

void MemoryVault::number_apart(const ScopeId& scope) {
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, std::uint64_t> highest;
  for (const auto& [k, last] : counters_) {
    std::uint64_t& h = highest[k.kind];
    h = std::max(h, last);
  }
  for (const auto& [kind, last] : highest) {
    std::uint64_t& counter = counters_[PairKey{scope.str(), kind}];
    counter = std::max(counter, last);
  }
}

bool MemoryVault::adopt_apart(const ScopeId& from, const ScopeId& to) {
  if (from == to) return false;
  std::lock_guard lock(mu_);
  std::vector<std::pair<NumberKey, std::string>> values;
  for (const auto& [k, v] : by_number_) {
    if (k.scope != from.str()) continue;
    const PairKey pair{to.str(), k.kind};
    if (auto held = by_number_.find(NumberKey{to.str(), k.kind, k.n}); held != by_number_.end()) {
      if (held->second != v) return false;
      continue;  // there already
    }
    if (by_value_.contains(ValueRef{to.str(), k.kind, v})) continue;  // known there by another number
    const auto counter = counters_.find(pair);
    const auto far = far_.find(pair);
    if ((counter != counters_.end() && k.n <= counter->second) || (far != far_.end() && far->second.contains(k.n)))
      return false;
    values.emplace_back(k, v);
  }
  std::vector<std::pair<std::string, std::uint64_t>> counters;
  for (const auto& [k, last] : counters_)
    if (k.scope == from.str()) counters.emplace_back(k.kind, last);
  for (const auto& [kind, last] : counters) {
    std::uint64_t& counter = counters_[PairKey{to.str(), kind}];
    counter = std::max(counter, last);
  }
  const std::int64_t now = vault_now();
  for (auto& [k, v] : values) {
    put(to.str(), k.kind, k.n, v);
    created_.push_back(now);
  }
  return true;
}

void MemoryVault::clear() {
  std::lock_guard lock(mu_);
  by_value_.clear();
  by_number_.clear();
  created_.clear();
}

}  // namespace kelp_engine
