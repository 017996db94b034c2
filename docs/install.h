#pragma once
// Where the PDF engine is found: the library named by KELP_PDFIUM_PATH, or the PDF engine
// component installed in the store "docs" of the data directory.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download/component.h"
#include "download/error.h"
#include "download/store.h"
#include "platform/expected.h"

namespace kelp_docs::install {

// The library file inside the component folder.
inline constexpr std::string_view kLibraryFile = "libpdfium.so";
// Replaces the component entirely when set and not empty.
inline constexpr const char* kPathVariable = "KELP_PDFIUM_PATH";

struct DocsInstallStatus {
  // Whether the engine can be had here: a library is named, or the component can be downloaded.
  bool supported = true;
  bool installed = false;
  std::uint64_t download_bytes = 0;  // still to download; 0 when KELP_PDFIUM_PATH names a library
  std::string version;               // the component's name, "pdfium-7881"

  friend bool operator==(const DocsInstallStatus&, const DocsInstallStatus&) = default;
};

// {"supported", "installed", "download_bytes", "version"} in this order.
boost::json::object to_json(const DocsInstallStatus& s);

class Installation {
 public:
  // The store on the folder "docs" of the data directory, for the PDF engine component of this
  // platform. No I/O.
  explicit Installation(const std::filesystem::path& data_dir);
  // The same over another component (tests).
  Installation(const std::filesystem::path& data_dir, const kelp_download::Component& component)
      : store_(data_dir / "docs"), component_(&component) {}

  // KELP_PDFIUM_PATH unchanged (not checked for existence) when set and not empty; else the
  // installed component's library; else none.
  std::optional<std::filesystem::path> library() const;
  DocsInstallStatus status() const;
  // Deletes the whole store; a store that does not exist is no error.
  kelp::expected<void, kelp_download::DownloadError> remove() const;

  const kelp_download::Store& store() const { return store_; }
  const kelp_download::Component& component() const { return *component_; }

 private:
  bool component_installed() const;
  kelp_download::Store store_;
  const kelp_download::Component* component_;
};

}  // namespace kelp_docs::install
