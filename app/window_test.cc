#include "app/window.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/app_test_fixture.h"
#include "testing/temp_dir.h"

namespace kelp_app {
namespace {

namespace fs = std::filesystem;
using test_support::AppFixture;

kelp_config::AppSettings app_settings(bool start_hidden, bool tray) {
  kelp_config::AppSettings s;
  s.start_hidden = start_hidden;
  s.show_tray_icon = tray;
  return s;
}

TEST(Window, ShownAtStartUnlessHiddenWithTheTray) {
  struct Case {
    std::vector<std::string_view> args;
    bool start_hidden, tray, shown;
  };
  const Case cases[] = {
      {{"kelp"}, true, true, true},
      {{"kelp", "--hidden"}, true, true, false},
      {{"kelp", "x", "--hidden"}, true, true, false},
      {{"kelp", "--hidden"}, true, false, true},
      {{"kelp", "--hidden"}, false, true, true},
      {{"kelp", "--Hidden"}, true, true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show_at_start(c.args, app_settings(c.start_hidden, c.tray)), c.shown) << c.args.back() << c.tray;
}

// A hidden window with nothing left to click is shown: at once when the icon is off, after a
// moment when no host shows it, later when none has answered yet; never while a host shows it.
TEST(Window, HiddenWindowIsShownWhenNoTrayShowsTheIcon) {
  using std::chrono::milliseconds;
  struct Case {
    TrayHost host;
    bool icon_shown;
    std::optional<milliseconds> after;
  };
  const Case cases[] = {
      {TrayHost::present, true, std::nullopt},  {TrayHost::absent, true, kHostGrace},
      {TrayHost::unknown, true, kHostAnswer},   {TrayHost::present, false, milliseconds(0)},
      {TrayHost::absent, false, milliseconds(0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reveal_after(c.host, c.icon_shown), c.after) << static_cast<int>(c.host) << c.icon_shown;
  EXPECT_LT(kHostGrace, kHostAnswer);
}

TEST(Window, CloseHidesOnlyWhileATrayHostShowsTheIcon) {
  EXPECT_EQ(on_close(app_settings(true, true), true), CloseAction::hide);
  EXPECT_EQ(on_close(app_settings(true, true), false), CloseAction::exit);
  EXPECT_EQ(on_close(app_settings(true, false), true), CloseAction::exit);
}

TEST(Window, FirstCloseNoticeOncePerRunAndOncePerUser) {
  {
    AppFixture f{std::string("The proxy could not start: vault: x")};
    EXPECT_TRUE(first_close_notice(f.app));
    EXPECT_FALSE(first_close_notice(f.app));
    ASSERT_EQ(f.shell.notices.size(), 1u);
    EXPECT_EQ(f.shell.notices[0], std::string(kNoticeTitle) + "|" + std::string(kNoticeText));
    EXPECT_TRUE(fs::exists(f.app.places.app_data_dir / kMarkerName));
    // The next run finds the marker.
    f.app.set_state(std::make_shared<AppState>(std::string("x")));
    EXPECT_FALSE(first_close_notice(f.app));
    // Deleted marker: shown again.
    fs::remove(f.app.places.app_data_dir / kMarkerName);
    f.app.set_state(std::make_shared<AppState>(std::string("x")));
    EXPECT_TRUE(first_close_notice(f.app));
  }
}

TEST(Window, LoginItemFollowsTheSettings) {
  AppFixture f;
  const fs::path file = f.app.places.autostart_file;
  kelp_config::AppSettings s;
  apply_app_settings(f.app, s);  // on by default
  ASSERT_TRUE(fs::exists(file));
  const std::string entry = kelp_testing::read_file(file);
  EXPECT_NE(entry.find("\nExec=/opt/kelp/kelp --hidden\n"), std::string::npos) << entry;
  EXPECT_EQ(login_item::is_on(file, f.app.places.executable), true);

  struct stat before {};
  ::stat(file.c_str(), &before);
  apply_app_settings(f.app, s);  // the same value: the file is not rewritten
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // An entry for another program is ours to replace.
  EXPECT_EQ(login_item::is_on(file, "/usr/bin/other"), false);

  s.start_at_login = false;
  s.show_tray_icon = false;
  apply_app_settings(f.app, s);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(f.shell.tray_visible, (std::vector<bool>{true, true, false}));
}

// After a failed start the settings are only defaults: the user's login item stays as it was.
TEST(Window, FailedStartLeavesTheLoginItemAlone) {
  AppFixture f{std::string("The configuration could not be loaded: x")};
  apply_app_settings(f.app, f.app.state()->app_settings());
  EXPECT_FALSE(fs::exists(f.app.places.autostart_file));
  EXPECT_EQ(f.shell.tray_visible, std::vector<bool>{true});
}

TEST(Window, ExecQuotesReservedCharacters) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/kelp/kelp", "Exec=/opt/kelp/kelp --hidden"},
      {"/home/a b/kelp", "Exec=\"/home/a b/kelp\" --hidden"},
      {"/home/a$b/kelp", "Exec=\"/home/a\\\\$b/kelp\" --hidden"},
  };
  for (const Case& c : cases) {
    const std::string entry = login_item::desktop_entry(c.path);
    EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace kelp_app
