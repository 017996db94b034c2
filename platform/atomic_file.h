#pragma once
// Putting a file in place so that a crash or a full disk never leaves it empty or half written:
// the text goes to a temporary file of its own beside the target, is flushed to the disk, and
// only then takes the target's name.
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/expected.h"

namespace kelp_platform {

// Whether a file put in place is flushed to the disk first. Without the flush a reader still sees
// the old text or the new one, never a mix, but a crash of the machine may leave either, or an
// empty file: for files that are only diagnostics, written often, where a flush would cost each
// write milliseconds.
enum class Flush { to_disk, none };

// Writes `text` to a new temporary file beside `target` (a unique name, so that two saves at
// once never write into one file; created with `mode`), fsyncs it, renames it over `target` and
// fsyncs the folder (no fsyncs with Flush::none). The folder must exist. On failure the target is
// untouched and the temporary file is removed.
[[nodiscard]] kelp::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                                 std::string_view text, unsigned mode = 0600,
                                                                 Flush flush = Flush::to_disk);

// The same, but the file is only put in place when `target` does not exist by then (it is
// linked, not renamed): file_exists otherwise, and the file found there is left as it is.
[[nodiscard]] kelp::expected<void, std::error_code> create_file(const std::filesystem::path& target,
                                                                std::string_view text, unsigned mode = 0600);

// A new, empty, uniquely named file beside `target` whose name starts with "." and the target's
// name (mode 0600): the place to build a file before it takes the target's name.
[[nodiscard]] kelp::expected<std::filesystem::path, std::error_code> temp_path_beside(
    const std::filesystem::path& target);

// Syncs the folder that holds `path`, so that a rename or link into it survives a crash. Some
// file systems cannot sync a folder (EINVAL); that counts as done.
[[nodiscard]] kelp::expected<void, std::error_code> sync_parent(const std::filesystem::path& path);

}  // namespace kelp_platform
