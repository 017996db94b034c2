#pragma once
// Where name detection's parts come from: the model in the component store "ner" of the data
// directory, and ONNX Runtime from the library that ORT_DYLIB_PATH names or, on a platform with
// a runtime component, from that component in the same store. Reads the file system and the
// environment on every call; keeps no state of its own.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/component.h"
#include "download/store.h"
#include "ner/error.h"
#include "platform/expected.h"

namespace kelp_ner::install {

// The name-detection model component "distilbert-multilingual-ner-hrl-c2a4dbf".
const kelp_download::Component& model();
// The ONNX Runtime component of this platform; its `unavailable` says why there is none.
const kelp_download::Component& runtime();

// The installation state shown to the window and the admin API.
struct InstallStatus {
  bool supported = false;           // a runtime component exists for this platform
  bool installed = false;           // the runtime component and the model are both in place
  std::uint64_t download_bytes = 0;  // still to download: the runtime component (if any) and the model
  std::string model;                // the model component's name
  friend bool operator==(const InstallStatus&, const InstallStatus&) = default;
};

// {"supported":…,"installed":…,"download_bytes":…,"model":…}, keys in this order.
boost::json::value to_json(const InstallStatus& status);

// The runtime library and the model folder to load.
struct Paths {
  std::string runtime;  // a library path; empty when ORT_DYLIB_PATH is set to the empty text
  std::filesystem::path model;
};

class Installation {
 public:
  // The store "ner" in the data directory.
  explicit Installation(const std::filesystem::path& data_dir);

  const kelp_download::Store& store() const { return store_; }

  // None while the model is not installed. Otherwise the model folder and the runtime library:
  // ORT_DYLIB_PATH when it is set (any value, the empty one included), else the installed runtime
  // component's library; none when neither is there.
  std::optional<Paths> paths() const;

  InstallStatus status() const;

  // The components a download installs, in order: the runtime component when this platform has
  // one, then the model.
  std::vector<const kelp_download::Component*> components() const;

  // Deletes the whole store (the model and anything else in it); absent counts as removed.
  kelp::expected<void, NerError> remove() const;

 private:
  kelp_download::Store store_;
};

// The store's error as name detection reports it: I/O errors keep their text, failed downloads
// become `NerError::download`.
NerError from_download(const kelp_download::DownloadError& e);

}  // namespace kelp_ner::install
