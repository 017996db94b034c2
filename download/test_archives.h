#pragma once
// Builds tar.gz and zip archives in memory for the tests, entries exactly as given (hostile paths
// and links included).
#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelp_download::testing {

struct Entry {
  std::string path;
  std::string data;
  enum class Type { file, symlink, directory } type = Type::file;
};

enum class ZipMode { deflate, store, encrypted };

namespace detail {

inline la_ssize_t append(archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// Empty when the archive could not be made (an option this libarchive lacks).
inline std::string write(bool zip, ZipMode mode, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
    if (mode == ZipMode::store && archive_write_set_options(a, "zip:compression=store") != ARCHIVE_OK) return {};
    if (mode == ZipMode::encrypted &&
        (archive_write_set_options(a, "zip:encryption=traditional") != ARCHIVE_OK ||
         archive_write_set_passphrase(a, "secret") != ARCHIVE_OK)) {
      archive_write_free(a);
      return {};
    }
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::string out;
  if (archive_write_open(a, &out, nullptr, &append, nullptr) != ARCHIVE_OK) std::abort();
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    switch (e.type) {
      case Entry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Type::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
    }
    archive_entry_set_perm(entry, 0644);
    if (archive_write_header(a, entry) != ARCHIVE_OK) std::abort();
    if (e.type == Entry::Type::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace detail

inline std::string tar_gz(const std::vector<Entry>& entries) { return detail::write(false, ZipMode::deflate, entries); }
inline std::string zip(const std::vector<Entry>& entries, ZipMode mode = ZipMode::deflate) {
  return detail::write(true, mode, entries);
}

}  // namespace kelp_download::testing
