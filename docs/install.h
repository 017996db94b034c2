#pragma once
// Where the PDF engine is found: the library named by KELP_PDFIUM_PATH, or the PDFium component
// installed in the store "docs" of the data directory.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_docs::install {

// The component's folder name in the store, and the version the settings window shows.
inline constexpr std::string_view kComponent = "pdfium-7881";
// The library file inside the component folder.
inline constexpr std::string_view kLibraryFile = "libpdfium.so";
// Replaces the component entirely when set and not empty.
inline constexpr const char* kPathVariable = "KELP_PDFIUM_PATH";

struct DocsInstallStatus {
  bool supported = true;
  bool installed = false;
  std::uint64_t download_bytes = 0;  // still to download; 0 when KELP_PDFIUM_PATH names a library
  std::string version{kComponent};

  friend bool operator==(const DocsInstallStatus&, const DocsInstallStatus&) = default;
};

// {"supported", "installed", "download_bytes", "version"} in this order.
boost::json::object to_json(const DocsInstallStatus& s);

class Installation {
 public:
  // The store on the folder "docs" of the data directory. No I/O.
  explicit Installation(const std::filesystem::path& data_dir) : store_(data_dir / "docs") {}

  // KELP_PDFIUM_PATH unchanged (not checked for existence) when set and not empty; else the
  // installed component's library; else none.
  std::optional<std::filesystem::path> library() const;
  DocsInstallStatus status() const;
  // Deletes the whole store; a store that does not exist is no error.
  kelp::expected<void, std::string> remove() const;

  const std::filesystem::path& store_dir() const { return store_; }
  std::filesystem::path component_dir() const { return store_ / kComponent; }

 private:
  bool component_installed() const;
  std::filesystem::path store_;
};

}  // namespace kelp_docs::install
