#include "app/desktop_commands.h"

#include <boost/json.hpp>

#include <filesystem>
#include <ostream>
#include <string>

#include "config/config.h"
#include "config/hosts.h"
#include "config/patch.h"
#include "config/write_lock.h"
#include "intercept/ca.h"
#include "intercept/key_store.h"
#include "intercept/launch.h"
#include "intercept/setup.h"
#include "intercept/trust_nss.h"
#include "proxy/listen/capture.h"

namespace kelp_app {

namespace {

namespace json = boost::json;

struct Failure {
  std::string text;
};

template <class T>
using Result = kelp::expected<T, Failure>;

Failure fail(std::string text) { return Failure{std::move(text)}; }

// Lays `patch` over the settings (policy locks hold) and saves config.yaml.
Result<kelp_config::Settings> save_patch(const kelp_config::Paths& paths, const kelp_config::Config& config,
                                         const json::value& patch) {
  auto settings = kelp_config::patch_settings(config, patch);
  if (!settings) return kelp::make_unexpected(fail(settings.error().message()));
  if (auto saved = kelp_config::save_settings(paths, *settings); !saved)
    return kelp::make_unexpected(fail(saved.error().message()));
  return std::move(*settings);
}

std::string address(const kelp_config::Settings& s) { return "127.0.0.1:" + std::to_string(s.interception.port); }

void print_status(const kelp_config::Paths& paths, const kelp_intercept::CaStatus& st, std::ostream& out) {
  out << st.message << "\n";
  if (st.common_name) out << *st.common_name << "\n";
  if (st.installed) out << kelp_intercept::ca::cert_path(paths.data_dir).string() << "\n";
  if (st.trusted) {
    if (auto db = kelp_intercept::trust::nss::database()) out << "trusted in " << db->string() << "\n";
  }
}

Result<void> cert_command(const kelp_config::Paths& paths, const kelp_config::Config& config, std::string_view what,
                          std::ostream& out) {
  auto store = kelp_intercept::key_store_for(config.settings.vault.key_storage, paths.data_dir);
  if (what == "status") {
    print_status(paths, kelp_intercept::status(paths.data_dir), out);
    return {};
  }
  if (what == "setup") {
    auto st = kelp_intercept::setup(paths.data_dir, *store);
    if (!st) return kelp::make_unexpected(fail(st.error().message()));
    auto saved = save_patch(paths, config, json::parse(R"({"interception":{"enabled":true}})"));
    if (!saved) return kelp::make_unexpected(saved.error());
    print_status(paths, *st, out);
    out << "interception on " << address(*saved) << "\n";
    return {};
  }
  // remove
  if (auto r = kelp_intercept::uninstall(paths.data_dir, *store); !r) return kelp::make_unexpected(fail(r.error().message()));
  auto saved = save_patch(paths, config, json::parse(R"({"interception":{"enabled":false}})"));
  if (!saved) return kelp::make_unexpected(saved.error());
  out << "Certificate removed; interception is off.\n";
  return {};
}

Result<void> open_command(const kelp_config::Paths& paths, const kelp_config::Config& config, std::string_view name,
                          bool normally, kelp_platform::ProcessList& processes, std::ostream& out) {
  namespace launch = kelp_intercept::launch;
  const kelp_config::Interception& current = config.settings.interception;
  const std::string display = name == "claude" ? "Claude" : "ChatGPT";
  if (normally) {
    json::object interception{{"apps", json::value_from(kelp_config::with_desktop_app(current.apps, name, false))}};
    if (auto saved = save_patch(paths, config, json::object{{"interception", interception}}); !saved)
      return kelp::make_unexpected(saved.error());
    auto opened = name == "claude" ? launch::open_normally(processes) : launch::open_chatgpt_normally(processes);
    if (!opened) return kelp::make_unexpected(fail(opened.error().message()));
    kelp_proxy::capture::end_launch(paths.data_dir);
    out << display << " opened without Kelp.\n";
    return {};
  }
  auto store = kelp_intercept::key_store_for(config.settings.vault.key_storage, paths.data_dir);
  auto authority = kelp_intercept::load_installed(paths.data_dir, *store);
  if (!authority) return kelp::make_unexpected(fail(authority.error().message()));
  if (!*authority) return kelp::make_unexpected(fail("No certificate yet. Set one up to intercept Claude or ChatGPT."));
  const bool covers = (*authority)->covers(kelp_config::kChatGptDomain);
  auto hosts = kelp_config::hosts_for_desktop_open(name, current.hosts, covers);
  if (!hosts) return kelp::make_unexpected(fail(hosts.error()));
  json::object interception{{"hosts", json::value_from(*hosts)},
                            {"apps", json::value_from(kelp_config::with_desktop_app(current.apps, name, true))}};
  auto saved = save_patch(paths, config, json::object{{"interception", interception}});
  if (!saved) return kelp::make_unexpected(saved.error());
  const std::uint16_t port = saved->interception.port;
  auto opened = name == "claude"
                    ? launch::open_through_proxy(port, processes)
                    : launch::open_chatgpt_through_proxy(port, kelp_intercept::ca::cert_path(paths.data_dir), processes);
  if (!opened) return kelp::make_unexpected(fail(opened.error().message()));
  out << display << " opened through Kelp on " << address(*saved) << ".\n";
  // Every launch through Kelp gets its capture folder, so that switching capture on later
  // captures into it; the user is told where only when captures are being written.
  const auto launch_id = kelp_proxy::capture::begin_named_launch(paths.data_dir, name);
  if (launch_id && saved->interception.capture)
    out << "Captures of this launch go to " << (paths.data_dir / "captures" / *launch_id).string() << ".\n";
  return {};
}

}  // namespace

bool is_desktop_command(std::span<const std::string_view> args) {
  return !args.empty() && (args[0] == "cert" || args[0] == "open");
}

int run_desktop_command(const kelp_config::Paths& paths, std::span<const std::string_view> args,
                        kelp_platform::ProcessList& processes, std::ostream& out, std::ostream& err) {
  const bool cert = args.size() == 2 && args[0] == "cert" &&
                    (args[1] == "setup" || args[1] == "status" || args[1] == "remove");
  const bool open = (args.size() == 2 || (args.size() == 3 && args[2] == "--normally")) && args[0] == "open" &&
                    (args[1] == "claude" || args[1] == "chatgpt");
  if (!cert && !open) {
    err << "usage: kelp-headless cert setup|status|remove\n       kelp-headless open claude|chatgpt [--normally]\n";
    return 2;
  }
  // The running app's administration service writes the same files under the same lock.
  auto lock = kelp_config::hold_write_lock(paths);
  if (!lock) {
    err << paths.config_dir.string() << ": " << lock.error().message() << "\n";
    return 1;
  }
  auto config = kelp_config::load(paths);
  if (!config) {
    err << config.error().message() << "\n";
    return 1;
  }
  Result<void> r = cert ? cert_command(paths, *config, args[1], out)
                        : open_command(paths, *config, args[1], args.size() == 3, processes, out);
  if (!r) {
    err << r.error().text << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kelp_app
