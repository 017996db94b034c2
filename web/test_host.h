#pragma once
// A Host for the protection tests and fuzz targets: the real engine over a real vault (in memory,
// or the encrypted SQLite vault in a folder the test owns), settings the test changes, a clock it
// sets, and the activities it recorded.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "vault/managed.h"
#include "vault/open.h"
#include "web/host.h"
#include "web/note.h"

namespace kelp_web::testing {

// The Scopes over a managed vault, each vault error as its text.
class TestScopes final : public host::Scopes {
 public:
  explicit TestScopes(std::shared_ptr<kelp_vault::ManagedVault> vault) : vault_(std::move(vault)) {}

  kelp_engine::ScopeId conversation_scope(std::string_view key) override { return vault_->conversation_scope(key); }
  kelp::expected<void, std::string> bind_scope(std::string_view key, const kelp_engine::ScopeId& scope) override {
    if (throw_bind) throw std::runtime_error("vault: out of memory");
    if (fail_bind) return kelp::make_unexpected(std::string("vault: the disk is full"));
    auto r = vault_->bind_scope(key, scope);
    if (!r) return kelp::make_unexpected(r.error().message());
    return {};
  }
  kelp::expected<std::optional<kelp_engine::ScopeId>, std::string> bound_scope(std::string_view key) override {
    auto r = vault_->bound_scope(key);
    if (!r) return kelp::make_unexpected(r.error().message());
    return *r;
  }
  kelp::expected<bool, std::string> adopt(const kelp_engine::ScopeId& from, const kelp_engine::ScopeId& to) override {
    auto r = vault_->adopt(from, to);
    if (!r) return kelp::make_unexpected(r.error().message());
    return *r;
  }
  kelp::expected<std::optional<std::string>, std::string> lookup(const kelp_engine::ScopeId& scope,
                                                                 const kelp_engine::EntityKind& kind,
                                                                 std::uint64_t number) override {
    if (fail_lookup) return kelp::make_unexpected(std::string("vault: the disk is unreadable"));
    auto r = vault_->lookup(scope, kind, number);
    if (!r) return kelp::make_unexpected(std::string("vault: lookup failed"));
    return *r;
  }

  bool fail_bind = false;
  bool throw_bind = false;  // bind_scope throws, as a failure nobody expected would
  bool fail_lookup = false;

 private:
  std::shared_ptr<kelp_vault::ManagedVault> vault_;
};

class TestHost final : public host::Host {
 public:
  explicit TestHost(std::shared_ptr<kelp_vault::ManagedVault> vault, std::string placeholder_format = "[{TYPE}_{N}]",
                    std::optional<kelp_engine::RulesFile> rules = std::nullopt,
                    std::optional<std::size_t> cache_budget = std::nullopt)
      : vault(vault), scopes_(vault) {
    kelp_engine::EngineBuilder builder = kelp_engine::Engine::builder();
    if (rules) builder.rules(std::move(*rules));
    if (cache_budget) builder.cache_budget(*cache_budget);
    auto built = builder.vault(vault).placeholder_format(std::move(placeholder_format)).build();
    if (!built) std::abort();
    engine_ = std::move(*built);
  }
  // Over a fresh memory-only vault.
  static std::unique_ptr<TestHost> in_memory(std::string placeholder_format = "[{TYPE}_{N}]") {
    return std::make_unique<TestHost>(kelp_vault::RamVault::make(), std::move(placeholder_format));
  }
  // Over the encrypted vault of `data_dir` (created on first use), its key in a file there; none
  // when it does not open.
  static std::unique_ptr<TestHost> on_disk(const std::filesystem::path& data_dir) {
    kelp_vault::VaultOptions o;
    o.key_storage = kelp_vault::VaultOptions::KeyStorage::file;
    auto v = kelp_vault::open_vault(o, data_dir);
    if (!v) return nullptr;
    return std::make_unique<TestHost>(std::move(*v));
  }

  const std::shared_ptr<const kelp_engine::Engine>& engine() override { return engine_; }
  std::shared_ptr<const settings::WebSettings> settings() override {
    return std::make_shared<const settings::WebSettings>(web);
  }
  host::Scopes& scopes() override { return scopes_; }
  std::uint64_t now_ms() override { return now; }
  bool is_running() override { return running; }
  void record(settings::Activity a) override { recorded.push_back(std::move(a)); }

  // A value numbered in `scope`, and its placeholder.
  std::string numbered(const kelp_engine::ScopeId& scope, std::string_view value) {
    auto r = engine_->redact_text(scope, value);
    if (!r) std::abort();
    return r->text;
  }

  std::shared_ptr<kelp_vault::ManagedVault> vault;
  settings::WebSettings web;
  std::uint64_t now = 1'000;
  bool running = true;
  std::vector<settings::Activity> recorded;
  TestScopes& test_scopes() { return scopes_; }

 private:
  std::shared_ptr<const kelp_engine::Engine> engine_;
  TestScopes scopes_;
};

// A ChatGPT reply stream of a new conversation "c-1" whose answer is `text` (JSON-safe).
inline std::string chatgpt_reply_saying(std::string_view text) {
  return "event: delta\ndata: {\"p\": \"\", \"o\": \"add\", \"v\": {\"message\": {\"id\": \"m1\", \"author\": "
         "{\"role\": \"assistant\"}, \"content\": {\"content_type\": \"text\", \"parts\": [\"\"]}, \"status\": "
         "\"in_progress\"}, \"conversation_id\": \"c-1\"}, \"c\": 0}\n\n"
         "event: delta\ndata: {\"p\": \"/message/content/parts/0\", \"o\": \"append\", \"v\": \"" +
         std::string(text) + "\"}\n\ndata: [DONE]\n\n";
}

// A memory-only host with the privacy note on, "alice@example.com" numbered in the scope of
// `key`, and the note's forms there: what the benchmarks and fuzz targets run sessions in.
struct NoteWorld {
  explicit NoteWorld(std::string_view key) : host(TestHost::in_memory()) {
    host->web.explain_placeholders = true;
    scope = host->scopes().conversation_scope(key);
    (void)host->numbered(scope, "alice@example.com");
    forms = note::note_forms(*host, scope);
  }
  std::unique_ptr<TestHost> host;
  kelp_engine::ScopeId scope;
  note::Forms forms;
};

}  // namespace kelp_web::testing
