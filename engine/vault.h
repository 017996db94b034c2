#pragma once
// The store of placeholder numbers and values per scope and kind, as the engine sees it, and the
// engine's default in-memory implementation.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/kind.h"
#include "platform/expected.h"

namespace kelp_engine {

// A vault failure as the engine sees it: what kind of failure, and the implementation's own
// text, which the user reads.
struct VaultError {
  enum class Kind : std::uint8_t {
    exhausted,    // the scope and kind have no placeholder numbers left; other values still work
    unavailable,  // the store could not be read or written (database, file, key)
    corrupt,      // a stored value did not decrypt: the entry was damaged or tampered with
  };
  Kind kind = Kind::unavailable;
  std::string message;

  // "no placeholder numbers left for {kind} in this scope"
  static VaultError exhausted(const EntityKind& kind);
};

// One value of get_or_create_all.
struct KindValue {
  EntityKind kind;
  std::string_view value;
};

// Safe to share between threads; every operation is atomic with respect to the others.
class Vault {
 public:
  virtual ~Vault() = default;
  // The number of this value in (scope, kind); a value seen for the first time takes the next one.
  [[nodiscard]] virtual kelp::expected<std::uint64_t, VaultError> get_or_create(const ScopeId& scope,
                                                                                const EntityKind& kind,
                                                                                std::string_view value) = 0;
  // The numbers of several values of one scope, in their order: each the number get_or_create
  // would give it, called for one value after the other (a value listed twice gets one number).
  // A vault on disk stores the new ones in one transaction: after a failure none of them is
  // stored, and no number handed out before is given again. This one calls get_or_create for
  // each, and after a failure the values before the failing one keep their numbers.
  [[nodiscard]] virtual kelp::expected<std::vector<std::uint64_t>, VaultError> get_or_create_all(
      const ScopeId& scope, std::span<const KindValue> values);
  // The value stored under the number; nullopt when none is (never handed out, reserved, cleared).
  [[nodiscard]] virtual kelp::expected<std::optional<std::string>, VaultError> lookup(const ScopeId& scope,
                                                                                      const EntityKind& kind,
                                                                                      std::uint64_t n) = 0;
  // Makes sure get_or_create never hands out n in (scope, kind): a number within reach of the
  // pair's counter moves it; one far above it is remembered apart (see ReserveAs). Numbers past
  // kMaxPlaceholderNumber are ignored: no placeholder can carry them.
  [[nodiscard]] virtual kelp::expected<void, VaultError> reserve(const ScopeId& scope, const EntityKind& kind,
                                                                 std::uint64_t n) = 0;
};

// How a reservation is taken. Any text can carry a placeholder ("[EMAIL_999999999]" pasted into
// a message, quoted in a web page), so a reservation must never leave a pair without numbers for
// new values. A number within kFarReservation above the counter, and not above kReserveCeiling,
// moves the counter as before. Any other one leaves the counter where it is and is remembered on
// its own (at most kFarReservations per pair; further ones are dropped) and skipped when the
// counter reaches it. No chain of reservations can take a counter past the ceiling, so new
// values always have the numbers above it. A number held far stays far until it is skipped, even
// once the counter comes within reach: reserving a number again changes nothing, so a body whose
// reservations are made twice (a pass that gives up and hands it to the document path) numbers
// its values as once.
inline constexpr std::uint64_t kFarReservation = 1'000'000;
inline constexpr std::uint64_t kReserveCeiling = 499'999'999;
inline constexpr std::size_t kFarReservations = 256;

enum class ReserveAs : std::uint8_t {
  nothing,  // already below the counter, or no placeholder can carry it
  counter,  // the counter moves up to it
  far,      // remembered apart
};
ReserveAs reserve_as(std::uint64_t counter, std::uint64_t n);

// Values numbered in memory, under one mutex. Never fails except when a pair runs out of
// numbers (past 999,999,999, which only new values can bring about).
class MemoryVault final : public Vault {
 public:
  [[nodiscard]] kelp::expected<std::uint64_t, VaultError> get_or_create(const ScopeId& scope, const EntityKind& kind,
                                                                        std::string_view value) override;
  // As get_or_create for each value, under one hold of the lock.
  [[nodiscard]] kelp::expected<std::vector<std::uint64_t>, VaultError> get_or_create_all(
      const ScopeId& scope, std::span<const KindValue> values) override;
  [[nodiscard]] kelp::expected<std::optional<std::string>, VaultError> lookup(const ScopeId& scope,
                                                                              const EntityKind& kind,
                                                                              std::uint64_t n) override;
  [[nodiscard]] kelp::expected<void, VaultError> reserve(const ScopeId& scope, const EntityKind& kind,
                                                         std::uint64_t n) override;

  // Puts a pair's counter where only hundreds of millions of new values could otherwise take it:
  // for tests of a pair running out of numbers.
  void set_last_for_testing(const ScopeId& scope, const EntityKind& kind, std::uint64_t last);

  std::size_t len() const;
  std::optional<std::int64_t> oldest_created_at() const;
  // Copies counters and values of `from` into `to` when `to` was never used.
  bool adopt(const ScopeId& from, const ScopeId& to);
  // Raises each counter of `scope` to the highest counter any scope has for that kind, so the
  // values it numbers from now on take numbers no scope has taken yet.
  void number_apart(const ScopeId& scope);
  // Copies the values of `from` into `to` under their own numbers when none of those numbers is
  // taken in `to` (at or below its counter for the kind, or held far), a value `to` already has
  // under another number excepted (left out: its number stays unknown in `to`, never wrong);
  // then `to`'s counters move up to those of `from`. Whether it did: nothing changes when the two
  // are the same scope or a number is taken.
  bool adopt_apart(const ScopeId& from, const ScopeId& to);
  // Forgets every value; counters stay, so numbers are never handed out twice.
  void clear();

 private:
  struct PairKey {
    std::string scope, kind;
    friend bool operator==(const PairKey&, const PairKey&) = default;
  };
  struct NumberKey {
    std::string scope, kind;
    std::uint64_t n;
    friend bool operator==(const NumberKey&, const NumberKey&) = default;
  };
  // A pair or a value looked up without copying it and its scope into a key first. The keys of
  // by_value_ are ValueRefs too: views of the scope, kind and value that the entry of by_number_
  // under their number holds, so that a value and its scope are stored once.
  struct PairRef {
    std::string_view scope, kind;
  };
  struct ValueRef {
    std::string_view scope, kind, value;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const PairKey& k) const;
    std::size_t operator()(const PairRef& k) const;
    std::size_t operator()(const ValueRef& k) const;
    std::size_t operator()(const NumberKey& k) const;
  };
  struct PairEq {
    using is_transparent = void;
    bool operator()(const PairKey& a, const PairKey& b) const { return a == b; }
    bool operator()(const PairRef& a, const PairKey& b) const { return a.scope == b.scope && a.kind == b.kind; }
    bool operator()(const PairKey& a, const PairRef& b) const { return (*this)(b, a); }
  };
  struct ValueEq {
    bool operator()(const ValueRef& a, const ValueRef& b) const {
      return a.value == b.value && a.kind == b.kind && a.scope == b.scope;
    }
  };

  // get_or_create with mu_ held.
  kelp::expected<std::uint64_t, VaultError> number_locked(const ScopeId& scope, const EntityKind& kind,
                                                          std::string_view value);
  // Stores `value` under n in the pair (mu_ held): by_number_ holds it, and by_value_ finds it
  // by a view of that entry. A value the pair held under n before, or the entry finding `value`
  // under another number, gives way.
  void put(const std::string& scope, const std::string& kind, std::uint64_t n, std::string_view value);

  mutable std::mutex mu_;
  std::vector<std::int64_t> created_;
  // by_value_'s keys view the entries of by_number_, which outlives it.
  std::unordered_map<NumberKey, std::string, Hash> by_number_;
  std::unordered_map<ValueRef, std::uint64_t, Hash, ValueEq> by_value_;
  std::unordered_map<PairKey, std::uint64_t, Hash, PairEq> counters_;
  std::unordered_map<PairKey, std::set<std::uint64_t>, Hash, PairEq> far_;  // see ReserveAs::far
};

// Seconds since the Unix epoch, 0 when the clock reads earlier.
std::int64_t vault_now();

}  // namespace kelp_engine
