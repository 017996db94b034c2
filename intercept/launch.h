#pragma once
// The Claude and ChatGPT desktop apps: quitting a running app and starting it again, through the
// interception proxy or normally, and telling whether a running app bypasses the proxy. On Linux
// an app is found through its XDG desktop entry (the one whose Exec program is the app's
// executable), its running processes through /proc; it is asked to quit with SIGTERM and started
// in a session of its own, without a shell.
//
// Every operation is synchronous and may block for about ten seconds: run on the blocking pool.
// Nothing is held between calls; two relaunches of one app at once are not prevented here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intercept/error.h"
#include "platform/expected.h"
#include "platform/process_list.h"

namespace kelp_intercept::launch {

struct DesktopApp {
  std::string_view name;         // as written in interception.apps: "claude", "chatgpt"
  std::string_view bundle_id;    // the macOS bundle id
  std::string_view app_name;     // "Claude", "ChatGPT": the name in messages
  // The file names of the app's main executable on Linux; a process is the app's when it is this
  // user's (its real user id) and its executable, argv[0] or short name carries one of them (only
  // such processes have their command line read), and its desktop entry is the one whose Exec
  // program carries one of them.
  std::span<const std::string_view> executables;
};

// The app of a name in interception.apps (exact, case-sensitive), or none for any other name.
const DesktopApp* desktop_app(std::string_view name);

// Whether the app runs without the interception proxy on `port`: none when the process list
// cannot be read or no main process of the app runs (Chromium helper processes, started with
// "--type=...", do not count); false when a main process was started through the proxy, either
// with the argument "--proxy-server=127.0.0.1:{port}" or with HTTPS_PROXY (or https_proxy) naming
// 127.0.0.1:{port}, the two ways the apps are relaunched; true otherwise. Only the app's own
// processes have their environment read.
std::optional<bool> runs_without_proxy(const DesktopApp& app, std::uint16_t port,
                                       kelp_platform::ProcessList& processes);

// runs_without_proxy with a failing process list told apart: the list's error in place of none.
[[nodiscard]] kelp::expected<std::optional<bool>, Error> proxy_state(const DesktopApp& app, std::uint16_t port,
                                                                     kelp_platform::ProcessList& processes);

// The main processes of the app (helpers left out), in the list's order.
[[nodiscard]] kelp::expected<std::vector<kelp_platform::ProcessInfo>, Error> main_processes(
    const DesktopApp& app, kelp_platform::ProcessList& processes);

// "--proxy-server=127.0.0.1:{port}".
std::string proxy_flag(std::uint16_t port);

// The environment the ChatGPT app is given through the proxy, in order: HTTPS_PROXY, HTTP_PROXY,
// ALL_PROXY and their lower-case forms as "http://127.0.0.1:{port}"; then, with a certificate,
// SSL_CERT_FILE naming `roots_bundle` (the system roots and the CA, so that tunnels Kelp passes
// through still verify) and CODEX_CA_CERTIFICATE naming the CA certificate.
struct CaFiles {
  std::filesystem::path certificate;
  std::filesystem::path roots_bundle;
};
std::vector<std::pair<std::string, std::string>> chatgpt_proxy_environment(std::uint16_t port,
                                                                            const std::optional<CaFiles>& ca);

// A desktop entry's command, split by the freedesktop.org desktop entry rules (quoting, escapes),
// with the field codes (%f, %U, ...) dropped and "%%" made "%"; none for an unclosed quote.
std::optional<std::vector<std::string>> parse_exec(std::string_view exec);

struct DesktopEntry {
  std::filesystem::path file;
  std::vector<std::string> command;  // the Exec line, split and without field codes
};
// The first entry, in XDG_DATA_HOME and then XDG_DATA_DIRS order, whose Exec program is one of
// the app's executables; entries without Exec or with a malformed one are skipped.
[[nodiscard]] kelp::expected<DesktopEntry, Error> find_desktop_entry(const DesktopApp& app);

struct Timing {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds limit{10'000};
};

// Quits the app when it runs (SIGTERM to each main process, then a poll every 250 ms for at most
// 10 s: "{name} was still running after 10s" when it has not quit, and nothing is started), then
// starts its desktop entry's command with `environment` added and, with a port, the proxy flag.
[[nodiscard]] kelp::expected<void, Error> relaunch(const DesktopApp& app, std::optional<std::uint16_t> port,
                                                   const std::vector<std::pair<std::string, std::string>>& environment,
                                                   kelp_platform::ProcessList& processes, Timing timing = {});

// The four ways the administration service opens an app.
[[nodiscard]] kelp::expected<void, Error> open_normally(kelp_platform::ProcessList& processes);
[[nodiscard]] kelp::expected<void, Error> open_through_proxy(std::uint16_t port, kelp_platform::ProcessList& processes);
[[nodiscard]] kelp::expected<void, Error> open_chatgpt_normally(kelp_platform::ProcessList& processes);
// With a CA certificate path, the roots bundle beside it is written first.
[[nodiscard]] kelp::expected<void, Error> open_chatgpt_through_proxy(std::uint16_t port,
                                                                    const std::optional<std::filesystem::path>& ca_cert,
                                                                    kelp_platform::ProcessList& processes);

}  // namespace kelp_intercept::launch
