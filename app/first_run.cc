#include "app/first_run.h"

#include <system_error>
#include <variant>

#include "config/write_lock.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "vault/key_source.h"
#include "vault/open.h"

namespace kelp_app {

namespace fs = std::filesystem;

kelp::expected<std::optional<std::string>, std::string> prepare_first_run(const kelp_config::Paths& paths,
                                                                           kelp_platform::Keychain& keychain) {
  const fs::path settings = paths.settings_file();
  std::error_code ec;
  if (fs::exists(settings, ec) || ec) return std::nullopt;
  const auto item = std::get<kelp_vault::KeySource::Keychain>(kelp_vault::KeySource::default_keychain().where());
  // A read creates nothing; only an unreachable service counts (a missing item is the normal
  // first start with a keychain).
  auto probe = keychain.read(item.service, item.account);
  if (probe || probe.error().kind != kelp_platform::KeychainError::Kind::unavailable) return std::nullopt;

  if (const std::error_code dir_error = kelp_platform::make_private_dirs(paths.config_dir))
    return kelp::unexpected(paths.config_dir.string() + ": " + dir_error.message());
  // Written under the lock every writer of the configuration holds, and only when no other writer
  // made the file meanwhile.
  auto lock = kelp_config::hold_write_lock(paths);
  if (!lock) return kelp::unexpected(paths.config_dir.string() + ": " + lock.error().message());
  if (fs::exists(settings, ec) || ec) return std::nullopt;
  const std::string text =
      "# Written at the first start: no keychain service was reachable, so the vault's master key\n"
      "# is kept in a file (vault.key in the data directory).\n"
      "vault:\n"
      "  key_storage: file\n";
  if (auto w = kelp_platform::replace_file(settings, text, 0600); !w)
    return kelp::unexpected(settings.string() + ": " + w.error().message());

  const fs::path key = paths.data_dir / kelp_vault::kKeyFileName;
  return "No keychain service is reachable (" + probe.error().message + "), so Kelp keeps the vault's master key in a file.\n" +
         "  Written: " + settings.string() + " (vault.key_storage: file)\n" +
         "  The key: " + key.string() + " (readable by you only; whoever reads it can read the vault)\n" +
         "  To move it to a keychain later: in a session with a Secret Service (GNOME Keyring, KWallet),\n" +
         "    secret-tool store --label='Kelp vault master key' service " + item.service + " account " + item.account +
         " < " + key.string() + "\n" + "    then set vault.key_storage to keychain in " + settings.string() +
         ", restart Kelp, and delete the key file.\n";
}

}  // namespace kelp_app
