#include "app/start.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/app_test_fixture.h"
#include "app/tray.h"
#include "proxy/admin/admin_service.h"
#include "testing/eventually.h"
#include "testing/free_port.h"
#include "testing/temp_dir.h"

namespace kelp_app {
namespace {

namespace fs = std::filesystem;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct StartFixture {
  kelp_testing::TempDir dir;
  kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  test_support::RecordingShell shell;
  kelp_proxy::Runtime runtime{2, 2};
  App app{shell, Places{dir / "autostart.desktop", dir / "app-data", "/opt/kelp/kelp"}, runtime.executor(),
          runtime.blocking()};
  std::uint16_t port = kelp_testing::free_port();

  void write_config(std::string_view extra = "") {
    fs::create_directories(paths.config_dir);
    std::ofstream(paths.settings_file()) << "vault:\n  key_storage: file\nproxy:\n  port: " << port << "\n" << extra;
  }
  ~StartFixture() {
    tray::stop_forwarding(app);
    runtime.stop();
    runtime.join();
  }
};

TEST(Start, FailuresBecomeTheStartupText) {
  {
    StartFixture f;
    fs::create_directories(f.paths.config_dir);
    std::ofstream(f.paths.settings_file()) << "proxy: [not a mapping\n";
    auto started = start_core(f.app, f.paths);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_TRUE(std::get<std::string>(started).starts_with("The configuration could not be loaded: ")) << std::get<std::string>(started);
  }
  {
    StartFixture f;
    f.write_config();
    std::ofstream(f.dir / "data") << "a file where the data folder should be";
    auto started = start_core(f.app, f.paths);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    const std::string& text = std::get<std::string>(started);
    EXPECT_TRUE(text.starts_with("The proxy could not start: ")) << text;
    // The tray shows the part before the first colon.
    const AppState state(text);
    EXPECT_EQ(tray::view(state).status_text, "Error: The proxy could not start");
    EXPECT_TRUE(f.shell.events_copy().empty());
  }
}

TEST(Start, RunningCoreServesForwardsAndFollowsOutsideEdits) {
  StartFixture f;
  f.write_config();
  auto started = start_core(f.app, f.paths);
  ASSERT_TRUE(std::holds_alternative<Service>(started)) << std::get<std::string>(started);
  auto state = std::make_shared<AppState>(started);
  const Service service = *state->service();
  state->keep_watcher(watch_config(f.app, service, f.paths));
  ASSERT_TRUE(state->watching());
  f.app.set_state(state);

  // The forwarder's first event, and the gateway on the configured port.
  ASSERT_TRUE(kelp_testing::eventually([&] { return !f.shell.events_copy().empty(); }));
  EXPECT_EQ(f.shell.events_copy().front().name, "status");
  ASSERT_TRUE(kelp_testing::eventually([&] { return accepts(f.port); }));

  // An outside edit of the app settings reaches the tray and the login item.
  f.write_config("app:\n  show_tray_icon: false\n  start_at_login: false\n");
  ASSERT_TRUE(kelp_testing::eventually([&] {
    std::lock_guard lock(f.shell.mu);
    return !f.shell.tray_visible.empty() && !f.shell.tray_visible.back();
  }));
  EXPECT_FALSE(state->app_settings().show_tray_icon);
  EXPECT_FALSE(fs::exists(f.app.places.autostart_file));
  // An edit that does not load keeps the running settings and shows the error in the status.
  std::ofstream(f.paths.settings_file()) << "proxy: [broken\n";
  ASSERT_TRUE(kelp_testing::eventually([&] { return service->status().status.config_error.has_value(); }));
  EXPECT_FALSE(state->app_settings().show_tray_icon);
  EXPECT_EQ(tray::view(*state).status_text, "Error: check the configuration");
}

}  // namespace
}  // namespace kelp_app
