#pragma once
// The first start on a machine without a keychain service (a server, a container): the vault's
// master key cannot live in the keychain there, and the program refuses to fall back on its own.
// The run command calls this before it starts Kelp: where there is no config.yaml yet and the
// keychain cannot be reached, it writes one that keeps the key in a file, and says so.
#include <optional>
#include <string>

#include "config/paths.h"
#include "platform/expected.h"
#include "platform/keychain.h"

namespace kelp_app {

// Nothing when config.yaml exists or the keychain answers; otherwise config.yaml is written with
// vault.key_storage set to file, and the result is the text to show: that the key is kept in a
// file, where, and how to move it to a keychain later. The error: why config.yaml could not be
// written.
kelp::expected<std::optional<std::string>, std::string> prepare_first_run(const kelp_config::Paths& paths,
                                                                           kelp_platform::Keychain& keychain);

}  // namespace kelp_app
