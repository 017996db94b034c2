#pragma once
// Takes one entry out of a downloaded archive. Only that entry is written, and only to `target`:
// the paths stored in the archive never decide where anything goes.
#include <filesystem>
#include <string_view>

#include "download/error.h"
#include "platform/expected.h"

namespace kelp_download {

// The entry named exactly `member` of the zip archive at `archive` (read through its central
// directory), decompressed into `target`. A missing, encrypted or unreadable entry is `failed`
// with the reader's text; file-system and decompression failures are `io`.
kelp::expected<void, DownloadError> extract_zip(const std::filesystem::path& archive, std::string_view member,
                                                const std::filesystem::path& target);

// The first entry of the gzip-compressed tar at `archive` whose path equals `member` component by
// component (a doubled "/" or an inner "." does not matter, a leading "./" does), copied into
// `target`; later entries are not read. No such entry: `failed` "not in the archive"; an entry
// that is not a regular file: `failed` "not a regular file"; reading and writing failures: `io`.
kelp::expected<void, DownloadError> extract_tar_gz(const std::filesystem::path& archive, std::string_view member,
                                                   const std::filesystem::path& target);

// Whether two archive paths name the same entry under the tar rule above.
bool same_entry_path(std::string_view stored, std::string_view wanted);

}  // namespace kelp_download
