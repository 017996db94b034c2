#pragma once
// Where a desktop program keeps its files on this platform. On Linux these are the XDG folders;
// the configuration library adds its own overrides on top.
#include <filesystem>
#include <optional>

namespace kelp_platform {

// The per-user configuration folder for Kelp: $XDG_CONFIG_HOME/kelp, else ~/.config/kelp.
// None when neither the variable nor a home directory is known.
std::optional<std::filesystem::path> user_config_dir();
// The per-user data folder for Kelp: $XDG_DATA_HOME/kelp, else ~/.local/share/kelp.
std::optional<std::filesystem::path> user_data_dir();
// The system-wide managed policy file: /etc/kelp/policy.yaml.
std::filesystem::path system_policy_file();

}  // namespace kelp_platform
