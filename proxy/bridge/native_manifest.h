#pragma once
// The native-messaging host's manifest and its registration: a Chromium-family browser starts a
// host only when a manifest in its "NativeMessagingHosts" folder names the executable and the
// extensions allowed to start it. The app registers itself at every start, so the manifest
// always names the executable that runs now; the files stay after the app is removed.
#include <boost/json/object.hpp>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp_proxy::native_host {

inline constexpr std::string_view kHostName = "com.kelp.app.native";
inline constexpr std::string_view kHostDescription = "Kelp: redacts what you send from chat websites";

// The identifiers of the companion extension, as the build was given them.
std::span<const std::string_view> extension_ids();

struct BrowserDir {
  std::string browser;          // "Chrome", "Chrome Beta", "Edge", "Brave", "Chromium"
  std::filesystem::path root;  // the browser's profile root
};

struct Installed {
  std::string browser;
  std::string location;  // the manifest file
  friend bool operator==(const Installed&, const Installed&) = default;
};

// name, description, path, type "stdio", allowed_origins ("chrome-extension://{id}/" each).
boost::json::object manifest(std::string_view executable, std::span<const std::string_view> ids);
// The manifest file's bytes: two-space indentation, one key or array item per line, no final
// line end.
std::string manifest_bytes(const boost::json::object& manifest);

// The browsers' profile roots under $XDG_CONFIG_HOME, else ~/.config; none without either.
std::vector<BrowserDir> browser_dirs();

// Writes the manifest for `executable` into every browser whose profile root exists, leaving a
// manifest that already has these bytes alone. A browser whose manifest cannot be written is
// logged ("could not register the browser extension host") and left out.
std::vector<Installed> install(const std::filesystem::path& executable);
std::vector<Installed> install(const std::filesystem::path& executable, std::span<const std::string_view> ids,
                               const std::vector<BrowserDir>& dirs);

}  // namespace kelp_proxy::native_host
