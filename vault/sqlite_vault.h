#pragma once
// The vault on disk: one SQLite file (kelp-vault.db) in which no value and no response id is
// ever written in clear. A value is found through a keyed MAC of (scope, kind, value) and stored
// only AES-256-GCM-encrypted, bound to its scope, kind and number; a response id is stored only
// as a MAC. Values unused for the time-to-live are purged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "vault/checkpointer.h"
#include "vault/clock.h"
#include "vault/key_source.h"
#include "vault/keys.h"
#include "vault/managed.h"

namespace kelp_vault {

class SqliteVault final : public ManagedVault {
 public:
  // Opens or creates the vault file (missing folders created with mode 0700). A new vault is
  // built under a temporary name (mode 0600) and moved into place once its tables and key check
  // are committed. An existing file that holds no vault (empty, cut off, another database) is
  // refused as damaged, naming it; a file bound to another master key is refused with WrongKey.
  // Either is left untouched. Entries are
  // stamped and expired by `clock`.
  [[nodiscard]] static kelp::expected<std::shared_ptr<SqliteVault>, Error> open(
      const std::filesystem::path& path, const MasterKey& master_key, std::int64_t ttl_seconds,
      std::shared_ptr<const Clock> clock = system_clock());
  ~SqliteVault() override;

  struct Connection;  // the database handle and its prepared statements (this file's own)

  [[nodiscard]] kelp::expected<std::uint64_t, kelp_engine::VaultError> get_or_create(
      const kelp_engine::ScopeId& scope, const kelp_engine::EntityKind& kind, std::string_view value) override;
  // The new values in one write transaction.
  [[nodiscard]] kelp::expected<std::vector<std::uint64_t>, kelp_engine::VaultError> get_or_create_all(
      const kelp_engine::ScopeId& scope, std::span<const kelp_engine::KindValue> values) override;
  [[nodiscard]] kelp::expected<std::optional<std::string>, kelp_engine::VaultError> lookup(
      const kelp_engine::ScopeId& scope, const kelp_engine::EntityKind& kind, std::uint64_t n) override;
  [[nodiscard]] kelp::expected<void, kelp_engine::VaultError> reserve(const kelp_engine::ScopeId& scope,
                                                                      const kelp_engine::EntityKind& kind,
                                                                      std::uint64_t n) override;

  kelp_engine::ScopeId conversation_scope(std::string_view conversation_id) override;
  [[nodiscard]] kelp::expected<void, Error> bind_scope(std::string_view response_id,
                                                       const kelp_engine::ScopeId& scope) override;
  [[nodiscard]] kelp::expected<std::optional<kelp_engine::ScopeId>, Error> bound_scope(
      std::string_view response_id) override;
  // Read from a running count, not from the table: counted once at open, then moved by every
  // insert, purge and clear (counted again only when a failure leaves the table in doubt), so
  // that asking costs nothing and never waits for a write in progress.
  [[nodiscard]] kelp::expected<VaultInfo, Error> info() override;
  // Also checkpoints the write-ahead log to nothing, so the deleted values do not linger there.
  [[nodiscard]] kelp::expected<void, Error> clear() override;
  [[nodiscard]] kelp::expected<std::uint64_t, Error> purge_expired() override;
  [[nodiscard]] kelp::expected<bool, Error> adopt(const kelp_engine::ScopeId& from,
                                                  const kelp_engine::ScopeId& to) override;
  [[nodiscard]] kelp::expected<void, Error> number_apart(const kelp_engine::ScopeId& scope) override;
  [[nodiscard]] kelp::expected<bool, Error> adopt_apart(const kelp_engine::ScopeId& from,
                                                        const kelp_engine::ScopeId& to) override;

 private:
  struct Caches;      // the two least-recently-used maps

  // What info() reports. `known` false: a failure left the table in doubt; the next info()
  // counts it again.
  struct Figures {
    std::uint64_t entries = 0;
    std::optional<std::int64_t> oldest_created_at;
    bool known = false;
  };

  SqliteVault(std::unique_ptr<Connection> conn, Keys keys, std::int64_t ttl, std::shared_ptr<const Clock> clock);

  [[nodiscard]] kelp::expected<std::uint64_t, Error> number_of(const kelp_engine::ScopeId& scope,
                                                               const kelp_engine::EntityKind& kind,
                                                               std::string_view value);
  [[nodiscard]] kelp::expected<std::vector<std::uint64_t>, Error> numbers_of(
      const kelp_engine::ScopeId& scope, std::span<const kelp_engine::KindValue> values);
  [[nodiscard]] kelp::expected<void, Error> reserve_number(const kelp_engine::ScopeId& scope,
                                                           const kelp_engine::EntityKind& kind, std::uint64_t n);
  [[nodiscard]] kelp::expected<std::optional<std::string>, Error> value_of(const kelp_engine::ScopeId& scope,
                                                                           const kelp_engine::EntityKind& kind,
                                                                           std::uint64_t n);
  void clear_caches();
  // `n` rows created at `created_at` were committed.
  void note_added(std::uint64_t n, std::int64_t created_at);
  // Counts the table again (the connection lock held); on failure the figures are unknown.
  void recount(Connection& c);
  // Copies the log back into the file and cuts it to nothing (the connection lock held).
  int truncate_log(Connection& c);

  const std::int64_t ttl_;
  const std::shared_ptr<const Clock> clock_;
  const Keys keys_;
  // Lock order: caches or figures alone, or the connection and then, still holding it, one of
  // them; never the connection while holding either.
  std::mutex conn_mu_;
  std::unique_ptr<Connection> conn_;
  // Copies the log back for the commits of conn_; stopped before conn_ closes. Null when it
  // could not start: SQLite's own copy at commit then runs.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::mutex caches_mu_;
  std::unique_ptr<Caches> caches_;
  std::mutex figures_mu_;
  Figures figures_;
};

}  // namespace kelp_vault
