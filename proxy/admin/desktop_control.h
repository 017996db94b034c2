#pragma once
// What the administration service needs of desktop-app interception, behind one interface: the
// local certificate authority (set-up, status, removal, whether it covers the ChatGPT site), the
// four ways to open a desktop chat app, and the capture launches that follow an app opened
// through Kelp. The system's implementation runs the real tools; tests hand in a fake. Every
// call may block (tools, the keychain, an app that takes seconds to quit).
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "config/paths.h"
#include "config/settings.h"
#include "intercept/error.h"
#include "intercept/setup.h"
#include "platform/expected.h"

namespace kelp_proxy::admin {

class DesktopControl {
 public:
  virtual ~DesktopControl() = default;
  virtual kelp::expected<void, kelp_intercept::Error> setup() = 0;
  virtual kelp_intercept::CaStatus status() = 0;
  virtual kelp::expected<void, kelp_intercept::Error> uninstall() = 0;
  virtual kelp::expected<bool, kelp_intercept::Error> covers_chatgpt() = 0;
  // Quits a running app and starts it again: `app` is "claude" or "chatgpt"; with a port, through
  // the interception proxy on it (ChatGPT also trusting the authority's certificate).
  virtual kelp::expected<void, kelp_intercept::Error> open(std::string_view app, std::optional<std::uint16_t> port) = 0;
  // A capture launch for an app opened through Kelp; failures are ignored by design.
  virtual void begin_capture(std::string_view app) = 0;
  virtual void end_capture() = 0;
  // The folder of the capture launch in progress, if one is recorded.
  virtual std::optional<std::filesystem::path> capture_dir() = 0;
};

// The real thing over the data directory: the CA key where `key_storage()` says (read afresh at
// each call, so a changed setting counts), the process list of /proc, and the capture launches
// in "captures" of the data directory.
std::shared_ptr<DesktopControl> system_desktop(const kelp_config::Paths& paths,
                                               std::function<kelp_config::KeyStorage()> key_storage);

}  // namespace kelp_proxy::admin
