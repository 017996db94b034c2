// kelp-headless: Kelp's gateway without the desktop shell, until SIGINT or SIGTERM.
//   kelp-headless --first-run   only prepares a first start (see app/first_run.h), then exits
//   kelp-headless --no-admin    serves no admin API and no settings pages
//   kelp-headless token         prints the admin token (creating it), then exits
//   kelp-headless cert setup|status|remove, open claude|chatgpt [--normally]
//                               the desktop-interception commands (see app/desktop_commands.h)
// Started by a browser for the Kelp extension (an argument "chrome-extension://..."), it is the
// native-messaging host instead, and nothing else runs.
#include <iostream>
#include <string_view>
#include <vector>

#include "app/desktop_commands.h"
#include "app/first_run.h"
#include "app/headless.h"
#include "app/register_host.h"
#include "platform/memory_reuse.h"
#include "proxy/bridge/admin_token.h"
#include "proxy/bridge/native_host.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  if (kelp_proxy::native_host::is_launch(args)) {
    auto served = kelp_proxy::native_host::run(kelp_config::Paths::from_env());
    if (!served) std::cerr << "native host: " << served.error() << std::endl;
    return 0;
  }
  // Logs go to standard error from the start, so that what a command prints on standard output
  // (a token, a certificate's status, the start banner) is all there is there.
  kelp_app::setup_logging();
  const kelp_config::Paths paths = kelp_config::Paths::from_env();
  if (argc == 2 && std::string_view(argv[1]) == "--first-run") {
    auto said = kelp_app::prepare_first_run(paths, *kelp_platform::system_keychain());
    if (!said) {
      std::cerr << "Kelp could not write its first configuration: " << said.error() << std::endl;
      return 1;
    }
    if (*said) std::cout << **said << std::flush;
    return 0;
  }
  const std::vector<std::string_view> command(argv + 1, argv + argc);
  if (kelp_app::is_desktop_command(command)) {
    kelp_platform::ProcFsProcessList processes;
    return kelp_app::run_desktop_command(paths, command, processes, std::cout, std::cerr);
  }
  if (argc == 2 && std::string_view(argv[1]) == "token") {
    auto token = kelp_proxy::admin::load_or_create_token(paths.data_dir);
    if (!token) {
      std::cerr << "Kelp could not read or create its admin token: " << token.error() << std::endl;
      return 1;
    }
    std::cout << *token << std::endl;
    return 0;
  }
  kelp_app::HeadlessOptions options;
  if (argc == 2 && std::string_view(argv[1]) == "--no-admin") {
    options.admin = false;
  } else if (argc > 1) {
    std::cerr << "usage: kelp-headless [--no-admin | --first-run | token | cert ... | open ...]" << std::endl;
    return 2;
  }
  kelp_app::register_native_host();
  kelp_platform::keep_freed_memory_for_reuse();
  auto kelp = kelp_app::Headless::start(paths, std::cout, options);
  if (!kelp) {
    std::cerr << kelp.error() << std::endl;
    return 1;
  }
  const int code = (*kelp)->wait();
  kelp->reset();
  return code;
}
