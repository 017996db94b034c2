#pragma once
// Where a desktop program keeps its files on this platform. On Linux these are the XDG folders;
// the configuration library adds its own overrides on top.
#include <filesystem>
#include <optional>
#include <system_error>

namespace kelp_platform {

// The per-user configuration folder for Kelp: $XDG_CONFIG_HOME/kelp, else ~/.config/kelp.
// None when neither the variable nor a home directory is known.
std::optional<std::filesystem::path> user_config_dir();
// The per-user data folder for Kelp: $XDG_DATA_HOME/kelp, else ~/.local/share/kelp.
std::optional<std::filesystem::path> user_data_dir();
// The system-wide managed policy file: /etc/kelp/policy.yaml.
std::filesystem::path system_policy_file();

// Creates `dir` with every missing ancestor, each with mode 0700 whatever the umask: Kelp's
// folders hold settings, keys and the vault, which are nobody else's business. Folders that
// exist keep their mode. An existing non-folder in the way is an error (not_a_directory).
std::error_code make_private_dirs(const std::filesystem::path& dir);

// Takes group and other access away from `dir` when it is a folder that others may enter or
// read (one made before Kelp made its folders private, or by a tool with a looser umask). A
// missing folder is no error; a symbolic link is left alone.
std::error_code tighten_private_dir(const std::filesystem::path& dir);

}  // namespace kelp_platform
