#pragma once
// Replacing a file so that a crash or a full disk never leaves it empty or half written: the text
// goes to a temporary file beside it, is flushed to the disk, and is renamed over the target.
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/expected.h"

namespace kelp_platform {

// Writes `text` to `temp` (created or truncated, with `mode`, never through a symbolic link),
// fsyncs it, renames it over `target` and fsyncs the folder. The folder must exist. On failure
// the target is untouched; the temporary file may stay behind and is overwritten next time.
[[nodiscard]] kelp::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                                 const std::filesystem::path& temp,
                                                                 std::string_view text, unsigned mode = 0600);

}  // namespace kelp_platform
