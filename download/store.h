#pragma once
// A component store: a folder with one sub-folder per installed component.
//
//   {dir}/{component}/{file}               an installed component, complete
//   {dir}/.{component}.partial/            the staging folder of an install under way (or failed)
//   {dir}/.{component}.partial/{file}.download   a file being downloaded
//
// `install` downloads every file of a component into its staging folder, checking each against
// its exact size and SHA-256 digest as it streams in, takes the wanted entry out of archives, and
// only then moves the whole folder into place with one rename. So a component folder is either
// complete or absent: a failed, cancelled or interrupted install leaves at most the staging
// folder, which the next install of that component deletes first, and never touches a component
// installed before.
//
// A Store is a plain value holding its folder; it keeps no state and takes no lock. Two installs
// into one store must not run at once (the callers' download jobs see to that); the other
// operations are plain file-system calls, safe on any thread, also while an install runs.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "download/component.h"
#include "download/error.h"
#include "net/client.h"
#include "platform/expected.h"

namespace kelp_download {

// Told (bytes done, bytes total) after every piece written, and (total, total) once at the end.
// Runs on the installing task's thread; it must be cheap and must not block.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

class Store {
 public:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  // The component's folder: `dir` joined with its name.
  std::filesystem::path dir(const Component& component) const;

  // Every file of the component is a regular file in its folder (a component without files counts
  // as installed).
  bool is_installed(const Component& component) const;
  // The download size of each given component that is not installed, added up.
  std::uint64_t missing_bytes(std::span<const Component* const> components) const;

  // Deletes the whole store folder (every component in it); a store that does not exist counts as
  // removed.
  kelp::expected<void, DownloadError> remove() const;

  // Installs, in order, each listed component that is not installed yet, through `client` (the
  // download client). A component not available on this platform, or a file without a checked
  // source, is refused before any request. Arguments are taken by value, so the task owns them.
  boost::asio::awaitable<kelp::expected<void, DownloadError>> install(kelp_net::Client client,
                                                                      std::vector<const Component*> components,
                                                                      Progress progress) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kelp_download
