#include "app/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <fstream>
#include <thread>

#include "app/app_test_fixture.h"
#include "testing/scoped_env.h"
#include "text/json.h"

namespace kelp_app {
namespace {

using commands::Reply;
using commands::Where;
using test_support::AppFixture;
using test_support::Waiter;

std::string text_reply(std::string_view s) {
  std::string out;
  kelp_text::json::write_string(s, out);
  return out;
}

constexpr std::string_view kStartup = "The configuration could not be loaded: config.yaml: line 1: bad";

// Every command, with arguments that decode, after a failed start: where it runs and what it
// answers. Only the three commands that need no service do their work.
TEST(Commands, EveryCommandRunsWhereItShouldAndAnswersTheStartupText) {
  struct Case {
    std::string_view name;
    std::string_view args;
    Where where;
    std::string_view reply;  // empty: the start-up text
  };
  const Case cases[] = {
      {"get_status", "{}", Where::main, {}},
      {"set_running", R"({"running":false})", Where::main, {}},
      {"get_config", "{}", Where::main, {}},
      {"patch_config", R"({"patch":{}})", Where::main, {}},
      {"get_rules", "{}", Where::main, {}},
      {"put_rules", R"({"rules":{}})", Where::main, {}},
      {"import_rules", R"({"yaml":"version: 1","replace":false})", Where::main, {}},
      {"export_rules", "{}", Where::main, {}},
      {"import_dictionary", R"({"req":{"text":"a","format":"text","type":"NAME"}})", Where::main, {}},
      {"test_rules", R"({"req":{"text":"a"}})", Where::task, {}},
      {"list_activity", R"({"filter":{}})", Where::task, {}},
      {"export_activity_csv", R"({"filter":{}})", Where::task, {}},
      {"recent_matches", "{}", Where::main, {}},
      {"clear_vault", "{}", Where::main, {}},
      {"export_diagnostics", "{}", Where::main, {}},
      {"verify_provider", R"({"req":{"provider":"openai","api_key":"k"}})", Where::task, {}},
      {"get_ner", "{}", Where::main, {}},
      {"ner_download", "{}", Where::task, {}},
      {"ner_remove", "{}", Where::main, {}},
      {"get_docs", "{}", Where::main, {}},
      {"docs_download", "{}", Where::task, {}},
      {"docs_remove", "{}", Where::main, {}},
      {"docs_read", R"({"req":{"data":"aGk="}})", Where::task, {}},
      {"interception_status", "{}", Where::task, {}},
      {"interception_setup", "{}", Where::pool, {}},
      {"interception_uninstall", "{}", Where::pool, {}},
      {"interception_open", "{}", Where::pool, {}},
      {"interception_open_normal", "{}", Where::pool, {}},
      {"interception_open_chatgpt", "{}", Where::pool, {}},
      {"interception_open_chatgpt_normal", "{}", Where::pool, {}},
      {"reveal_captures", "{}", Where::thread, {}},
      {"pick_file", R"j({"title":"Choose a CA certificate (PEM)"})j", Where::thread, "null"},
      {"open_link", R"({"url":"http://example.com"})", Where::thread, R"("not an https link: http://example.com")"},
      {"save_text_file", R"({"name":"rules.yaml","contents":"x"})", Where::thread, "false"},
  };
  AppFixture f{std::string(kStartup)};
  ASSERT_EQ(commands::registry().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commands::registry()[i].name, c.name);
    EXPECT_EQ(commands::registry()[i].where, c.where);
    Waiter w;
    commands::dispatch(f.app, c.name, kelp_text::json::parse(c.args).value(), w.respond());
    {
      std::lock_guard lock(w.mu);
      // A main command has answered before dispatch returns; the others answer from a task.
      EXPECT_EQ(w.reply.has_value() && w.thread == std::this_thread::get_id(), c.where == Where::main);
    }
    const Reply r = w.get();
    EXPECT_EQ(r.json, c.reply.empty() ? text_reply(kStartup) : std::string(c.reply));
    EXPECT_EQ(r.ok, !c.reply.empty() && c.reply.front() != '"');
  }
  // The window is never sent anything after a failed start.
  EXPECT_TRUE(f.shell.events_copy().empty());
}

TEST(Commands, RefusesUnknownNamesAndArgumentsThatDoNotDecode) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string_view error;  // the whole text, or its beginning when it ends in "…"
  };
  const Case cases[] = {
      {"Get_status", "{}", "Command Get_status not found"},
      {"get_status ", "{}", "Command get_status  not found"},
      {"", "{}", "Command  not found"},
      {"list_activity", "{}",
       "invalid args `filter` for command `list_activity`: command list_activity missing required key filter"},
      {"export_activity_csv", "null",
       "invalid args `filter` for command `export_activity_csv`: command export_activity_csv missing required key filter"},
      {"set_running", R"({"running":"false"})",
       "invalid args `running` for command `set_running`: invalid type: string, expected a boolean"},
      {"import_rules", R"({"yaml":"version: 1"})",
       "invalid args `replace` for command `import_rules`: command import_rules missing required key replace"},
      {"open_link", R"({"url":["https://example.com"]})",
       "invalid args `url` for command `open_link`: invalid type: sequence, expected a string"},
      {"save_text_file", R"({"name":"a.txt","contents":null})",
       "invalid args `contents` for command `save_text_file`: invalid type: null, expected a string"},
      {"put_rules", R"({"rules":5})", "invalid args `rules` for command `put_rules`: …"},
      {"test_rules", R"({"req":{"text":5}})", "invalid args `req` for command `test_rules`: …"},
      {"list_activity", R"({"filter":{"limit":"ten"}})", "invalid args `filter` for command `list_activity`: …"},
      {"import_dictionary", R"({"req":{"text":"a","format":"xml","type":"X"}})",
       "invalid args `req` for command `import_dictionary`: …"},
  };
  AppFixture f;
  const std::string rules_before = f.admin->rules_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    const Reply r = f.call(c.name, c.args);
    EXPECT_FALSE(r.ok);
    auto text = kelp_text::json::parse(r.json);
    ASSERT_TRUE(text && text->is_string()) << r.json;
    const std::string got(text->get_string());
    if (c.error.ends_with("…")) {
      const std::string_view head = c.error.substr(0, c.error.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(head) && got.size() > head.size()) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  EXPECT_EQ(f.admin->rules_file(), rules_before);
  EXPECT_TRUE(f.shell.tray.empty());
}

TEST(Commands, RunningServiceAnswers) {
  AppFixture f;
  EXPECT_EQ(f.call("clear_vault").json, "null");
  EXPECT_EQ(f.call("list_activity", R"({"filter":{}})").json, "[]");
  const Reply rules = f.call("export_rules");
  ASSERT_TRUE(rules.ok);
  EXPECT_TRUE(kelp_text::json::parse(rules.json)->is_string());
  const Reply tested = f.call("test_rules", R"({"req":{"text":"mail ann@example.com"}})");
  ASSERT_TRUE(tested.ok) << tested.json;
  EXPECT_NE(tested.json.find("[EMAIL_1]"), std::string::npos);
  const Reply interception = f.call("interception_setup");
  ASSERT_TRUE(interception.ok) << interception.json;
  EXPECT_EQ(f.admin->desktop->calls.front(), "setup");
}

TEST(Commands, SetRunningRefreshesTheTrayBeforeItAnswers) {
  AppFixture f;
  const Reply r = f.call("set_running", R"({"running":false})");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(kelp_text::json::parse(r.json)->at("running").as_bool());
  std::lock_guard lock(f.shell.mu);
  ASSERT_FALSE(f.shell.tray.empty());
  EXPECT_EQ(f.shell.tray.back().status_text, "Paused");
}

TEST(Commands, PatchConfigAppliesAppSettingsOnlyWhenAccepted) {
  AppFixture f(kelp_proxy::test_support::CoreFixture::settings(), "lock:\n  behavior.mode: redact\n");
  const Reply refused = f.call("patch_config", R"({"patch":{"behavior":{"mode":"audit"}}})");
  EXPECT_EQ(refused.json, text_reply("behavior.mode is locked by the managed policy"));
  EXPECT_TRUE(f.shell.tray.empty());
  EXPECT_TRUE(f.shell.tray_visible.empty());
  EXPECT_FALSE(std::filesystem::exists(f.app.places.autostart_file));

  const Reply hidden = f.call("patch_config", R"({"patch":{"app":{"show_tray_icon":false,"start_at_login":false}}})");
  ASSERT_TRUE(hidden.ok) << hidden.json;
  EXPECT_FALSE(kelp_text::json::parse(hidden.json)->at("settings").at("app").at("show_tray_icon").as_bool());
  ASSERT_EQ(f.shell.tray_visible, std::vector<bool>{false});
  EXPECT_EQ(f.shell.tray.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.app.places.autostart_file));
}

// Large and ill-typed arguments are answered; the service goes on.
TEST(Commands, AnswersHugeArguments) {
  AppFixture f;
  const std::string big(10u << 20, 'a');
  boost::json::object args{{"req", boost::json::object{{"text", big}}}};
  Waiter w;
  commands::dispatch(f.app, "test_rules", args, w.respond());
  const Reply r = w.get();
  EXPECT_NE(r.json, "\"no reply\"");
  boost::json::object patch{{"patch", boost::json::object{{"proxy", boost::json::object{{"listen", big}}}}}};
  Waiter w2;
  commands::dispatch(f.app, "patch_config", patch, w2.respond());
  EXPECT_FALSE(w2.get().ok);
  EXPECT_TRUE(f.call("get_status").ok);
}

TEST(Commands, IsWebLink) {
  const std::string longest = "https://a" + std::string(2048 - 9, 'b');
  struct Case {
    std::string name;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"nine bytes", "https://a", true},
      {"prefix alone", "https://", false},
      {"digit first", "https://1.example/x", true},
      {"http", "http://example.com", false},
      {"upper-case prefix", "Https://example.com", false},
      {"hyphen first", "https://-example.com", false},
      {"space", "https://example.com/a b", false},
      {"tab", "https://example.com/\tb", false},
      {"no-break space", "https://example.com/a\u00a0b", false},
      {"ideographic space", "https://example.com/a\u3000", false},
      {"line separator", "https://example.com/\u2028", false},
      {"double quote", "https://example.com/\"", false},
      {"C1 control", "https://example.com/\u0085", false},
      {"DEL", "https://example.com/\x7f", false},
      {"2,048 bytes", longest, true},
      {"2,049 bytes", longest + "c", false},
      {"non-ASCII first host letter", "https://\u00e9xample.com", false},
      {"non-ASCII later in the path", "https://example.com/caf\u00e9", true},
      {"apostrophe and brackets", "https://example.com/?q='x'&a[0]=<b>", true},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::is_web_link(c.url), c.ok) << c.name;
}

TEST(Commands, OpenLinkRefusesBeforeTheOpener) {
  AppFixture f;
  EXPECT_EQ(f.call("open_link", R"({"url":"https://"})").json, text_reply("not an https link: https://"));
  EXPECT_EQ(f.call("open_link", R"({"url":"HTTPS://example.com"})").json,
            text_reply("not an https link: HTTPS://example.com"));
}

// xdg-open hands a link to $BROWSER where no desktop is known.
TEST(Commands, OpenLinkReachesTheSystemOpener) {
  if (!std::filesystem::exists(commands::kOpener)) GTEST_SKIP() << "no xdg-open";
  kelp_testing::TempDir dir;
  const auto browser = dir / "browser";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << (dir / "opened").string() << "\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  kelp_testing::ScopedEnv env("BROWSER", browser.string());
  kelp_testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  kelp_testing::ScopedEnv no_desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  AppFixture f{std::string(kStartup)};
  EXPECT_EQ(f.call("open_link", R"({"url":"https://example.com/a?b=1"})").json, "null");
  EXPECT_EQ(kelp_testing::read_file(dir / "opened"), "https://example.com/a?b=1\n");
  std::filesystem::permissions(browser, std::filesystem::perms::none);
  const Reply failed = f.call("open_link", R"({"url":"https://example.com/"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(kelp_text::json::parse(failed.json)->get_string().starts_with("/usr/bin/xdg-open failed (exit status: "))
      << failed.json;
}

// The captures folder is private whoever makes it first, the folder-open command too: it holds
// chat text.
TEST(Commands, TheCapturesFolderTheOpenCommandMakesIsPrivate) {
  kelp_testing::TempDir dir;
  const auto browser = dir / "browser";
  std::ofstream(browser) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  kelp_testing::ScopedEnv env("BROWSER", browser.string());
  kelp_testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  kelp_testing::ScopedEnv no_desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  AppFixture f;
  const auto captures = f.admin->f.paths.data_dir / "captures";
  ASSERT_FALSE(std::filesystem::exists(captures));
  const mode_t umask_before = ::umask(022);
  (void)f.call("reveal_captures");  // whether an opener shows it does not matter here
  ::umask(umask_before);
  EXPECT_EQ(kelp_testing::mode_of(captures), 0700u);
}

TEST(Commands, FileDialogs) {
  AppFixture f{std::string(kStartup)};
  kelp_testing::TempDir dir;
  // Cancelled dialogs.
  EXPECT_EQ(f.call("pick_file", R"j({"title":"Choose a CA certificate (PEM)"})j").json, "null");
  EXPECT_EQ(f.call("save_text_file", R"({"name":"kelp-activity.csv","contents":"a"})").json, "false");
  EXPECT_EQ(f.shell.titles, (std::vector<std::string>{"Choose a CA certificate (PEM)", "kelp-activity.csv"}));
  // A chosen file, its path in UTF-8 or not.
  f.shell.picked = dir / "ca\u00e9.pem";
  EXPECT_EQ(f.call("pick_file", R"({"title":"t"})").json, text_reply((dir / "ca\u00e9.pem").string()));
  f.shell.picked = dir / "ca\xff.pem";
  const Reply bad = f.call("pick_file", R"({"title":"t"})");
  EXPECT_EQ(bad.json, text_reply((dir / "ca\uFFFD.pem").string() + ": Kelp can only use a file whose path is valid UTF-8"));
  // Saving writes the bytes as given, over an existing file.
  f.shell.save = {false, dir / "rules.yaml"};
  std::ofstream(dir / "rules.yaml") << "older and longer text";
  EXPECT_EQ(f.call("save_text_file", R"({"name":"rules.yaml","contents":"a\r\nb\u00e9"})").json, "true");
  EXPECT_EQ(kelp_testing::read_file(dir / "rules.yaml"), "a\r\nb\u00e9");
  f.shell.save = {false, dir / "missing" / "rules.yaml"};
  EXPECT_EQ(f.call("save_text_file", R"({"name":"rules.yaml","contents":"x"})").json,
            text_reply((dir / "missing" / "rules.yaml").string() + ": No such file or directory"));
}

// Whether every loop of the runtime (which also serve the listeners) and its pool run a handler
// posted now; none is given more than 10 s.
bool runtime_goes_on(AppFixture& f) {
  namespace net = boost::asio;
  std::vector<std::future<void>> ran;
  for (const auto& loop : kelp_proxy::loops_of(f.runtime.executor())) ran.push_back(net::post(loop, net::use_future));
  ran.push_back(net::post(f.runtime.blocking(), net::use_future));
  bool all = true;
  for (auto& r : ran) all = r.wait_for(std::chrono::seconds(10)) == std::future_status::ready && all;
  return all;
}

// A file dialog stays open for as long as the user likes; meanwhile the runtime goes on. Here the
// user closes it only once every loop and the pool have run a handler posted while it is open.
TEST(Commands, AnOpenDialogHoldsNoThreadOfTheRuntime) {
  for (const auto& [name, args] : {std::pair{"pick_file", R"({"title":"t"})"},
                                   std::pair{"save_text_file", R"({"name":"rules.yaml","contents":"x"})"}}) {
    SCOPED_TRACE(name);
    AppFixture f{std::string(kStartup)};
    bool went_on = false;
    f.shell.while_open = [&] { went_on = runtime_goes_on(f); };
    const Reply r = f.call(name, args);
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_TRUE(went_on);
  }
}

// The same for the opener: the browser it starts may run as long as it likes (outside GNOME, KDE
// or Xfce xdg-open waits for it). This one ends once the runtime has shown it goes on.
TEST(Commands, TheOpenerHoldsNoThreadOfTheRuntime) {
  if (!std::filesystem::exists(commands::kOpener)) GTEST_SKIP() << "no xdg-open";
  kelp_testing::TempDir dir;
  const auto browser = dir / "browser";
  std::ofstream(browser) << "#!/bin/sh\ntouch \"$0.started\"\nwhile [ ! -e \"$0.go\" ]; do sleep 0.02; done\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  kelp_testing::ScopedEnv env("BROWSER", browser.string());
  kelp_testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  kelp_testing::ScopedEnv no_desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  AppFixture f{std::string(kStartup)};
  Waiter w;
  commands::dispatch(f.app, "open_link", kelp_text::json::parse(R"({"url":"https://example.com/"})").value(), w.respond());
  while (!std::filesystem::exists(browser.string() + ".started")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(runtime_goes_on(f));
  std::ofstream(browser.string() + ".go");
  EXPECT_EQ(w.get().json, "null");
}

}  // namespace
}  // namespace kelp_app
