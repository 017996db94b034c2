#pragma once
// Downloadable components: static tables of files, each with its address, exact size and
// SHA-256 digest, so nothing is ever installed unchecked.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelp_download {

struct ComponentFile {
  std::string_view url;     // https address of the download
  std::string_view sha256;  // expected digest of the downloaded bytes, 64 lower-case hex digits
  std::string_view path;    // the file's name inside the component folder
  std::uint64_t size = 0;   // exact length of the download (of the archive, for a member)
  // When set, the download is an archive and only this entry is kept, written to `path`: a
  // gzip-compressed tar when `url` ends in ".tgz" or ".tar.gz", a zip archive otherwise.
  std::optional<std::string_view> member;
};

struct Component {
  std::string_view name;  // the component's folder in its store, and its identity in reports
  std::span<const ComponentFile> files;  // in download order
  // Empty when every file has a checked source for the running platform; otherwise why the
  // component cannot be downloaded here. The store refuses such a component before any request.
  std::string_view unavailable;

  // The sum of the files' sizes.
  std::uint64_t download_size() const;
};

}  // namespace kelp_download
