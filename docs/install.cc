#include "docs/install.h"

#include <boost/json/object.hpp>
#include <cstdlib>
#include <system_error>

namespace kelp_docs::install {
namespace {

// The size of the component's download while it is not installed. The component store brings
// the component's file table; until then the count of bytes to fetch is not known here.
constexpr std::uint64_t kDownloadSize = 0;

std::optional<std::string> path_variable() {
  const char* v = std::getenv(kPathVariable);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

boost::json::object to_json(const DocsInstallStatus& s) {
  boost::json::object o;
  o["supported"] = s.supported;
  o["installed"] = s.installed;
  o["download_bytes"] = s.download_bytes;
  o["version"] = s.version;
  return o;
}

bool Installation::component_installed() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(component_dir() / kLibraryFile, ec);
}

std::optional<std::filesystem::path> Installation::library() const {
  if (std::optional<std::string> named = path_variable()) return std::filesystem::path(*named);
  if (component_installed()) return component_dir() / kLibraryFile;
  return std::nullopt;
}

DocsInstallStatus Installation::status() const {
  DocsInstallStatus s;
  s.installed = library().has_value();
  s.download_bytes = path_variable() || component_installed() ? 0 : kDownloadSize;
  return s;
}

kelp::expected<void, std::string> Installation::remove() const {
  std::error_code ec;
  std::filesystem::remove_all(store_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return kelp::make_unexpected(store_.string() + ": " + ec.message());
  return {};
}

}  // namespace kelp_docs::install
