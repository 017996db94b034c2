#include "ner/install.h"

#include <boost/json/value.hpp>
#include <cstdlib>

#include "download/components.h"

namespace kelp_ner::install {

const kelp_download::Component& model() { return kelp_download::components::name_model(); }
const kelp_download::Component& runtime() { return kelp_download::components::onnx_runtime(); }

boost::json::value to_json(const InstallStatus& s) {
  boost::json::object o;
  o["supported"] = s.supported;
  o["installed"] = s.installed;
  o["download_bytes"] = s.download_bytes;
  o["model"] = s.model;
  return o;
}

Installation::Installation(const std::filesystem::path& data_dir) : store_(data_dir / "ner") {}

std::vector<const kelp_download::Component*> Installation::components() const {
  std::vector<const kelp_download::Component*> out;
  if (runtime().unavailable.empty()) out.push_back(&runtime());
  out.push_back(&model());
  return out;
}

std::optional<Paths> Installation::paths() const {
  if (!store_.is_installed(model())) return std::nullopt;
  if (const char* env = std::getenv("ORT_DYLIB_PATH")) return Paths{env, store_.dir(model())};
  const kelp_download::Component& rt = runtime();
  if (!rt.unavailable.empty() || rt.files.empty() || !store_.is_installed(rt)) return std::nullopt;
  return Paths{(store_.dir(rt) / std::string(rt.files.front().path)).string(), store_.dir(model())};
}

InstallStatus Installation::status() const {
  // As paths() finds them: a runtime that ORT_DYLIB_PATH names stands in for the component.
  const bool named = std::getenv("ORT_DYLIB_PATH") != nullptr;
  const bool component = runtime().unavailable.empty();
  InstallStatus s;
  s.supported = named || component;
  s.installed = store_.is_installed(model()) && (named || (component && store_.is_installed(runtime())));
  const kelp_download::Component* const model_alone[] = {&model()};
  s.download_bytes = named ? store_.missing_bytes(model_alone) : store_.missing_bytes(components());
  s.model = std::string(model().name);
  return s;
}

kelp::expected<void, NerError> Installation::remove() const {
  auto r = store_.remove();
  if (!r) return kelp::make_unexpected(from_download(r.error()));
  return {};
}

NerError from_download(const kelp_download::DownloadError& e) {
  if (e.kind() == kelp_download::DownloadError::Kind::io) return NerError::io(e.detail());
  return NerError::download(e.detail());
}

}  // namespace kelp_ner::install
