#include "docs/install.h"

#include <boost/json/object.hpp>
#include <cstdlib>

#include "download/components.h"

namespace kelp_docs::install {
namespace {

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

Installation::Installation(const std::filesystem::path& data_dir)
    : Installation(data_dir, kelp_download::components::pdf_engine()) {}

bool Installation::component_installed() const {
  // A component without files (a platform with no engine build) counts as installed in the store,
  // but holds no library.
  return !component_->files.empty() && store_.is_installed(*component_);
}

std::optional<std::filesystem::path> Installation::library() const {
  if (std::optional<std::string> named = path_variable()) return std::filesystem::path(*named);
  if (component_installed()) return store_.dir(*component_) / kLibraryFile;
  return std::nullopt;
}

DocsInstallStatus Installation::status() const {
  const bool named = path_variable().has_value();
  DocsInstallStatus s;
  s.supported = named || component_->unavailable.empty();
  s.installed = named || component_installed();
  const kelp_download::Component* const wanted[] = {component_};
  s.download_bytes = named ? 0 : store_.missing_bytes(wanted);
  s.version = std::string(component_->name);
  return s;
}

kelp::expected<void, kelp_download::DownloadError> Installation::remove() const { return store_.remove(); }

}  // namespace kelp_docs::install
