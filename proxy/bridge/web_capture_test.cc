#include "proxy/bridge/web_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "proxy/bridge/web_testing.h"
#include "vault/managed.h"

namespace kelp_proxy::web {
namespace {

namespace bj = boost::json;
using bridge_testing::body_of;

class WebCaptureTest : public web_testing::WebRoutesTest {
 protected:
  void start_capturing(bool on = true) {
    kelp_config::Settings s = settings();
    s.interception.capture = on;
    start(s);
  }
};

TEST_F(WebCaptureTest, ObservationsAreWrittenOnlyWithCaptureOnAndForTheTwoSites) {
  start_capturing();
  struct Case {
    const char* what;
    bool capture;
    std::string body;
    bool written;
  } cases[] = {
      {"site in another case", true, R"({"site":"Claude.ai","kind":"x"})", false},
      {"another site", true, R"({"site":"../x","kind":"x"})", false},
      {"claude", true, R"({"site":"claude.ai","kind":"x"})", true},
      {"chatgpt", true, R"({"site":"chatgpt.com","kind":"x","detail":{"a":[1]}})", true},
      {"capture turned off", false, R"({"site":"claude.ai","kind":"x"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelp_config::Config config = *core_->config();
    config.settings.interception.capture = c.capture;
    ASSERT_TRUE(core_->apply(config));
    const std::size_t before = written().size();
    EXPECT_EQ(answer("observe", c.body), (bj::object{{"written", c.written}}));
    EXPECT_EQ(written().size(), before + (c.written ? 1u : 0u));
  }
}

TEST_F(WebCaptureTest, AnObservationNamesItsFileByItsKindWhenItHasNoMethodOrPath) {
  start_capturing();
  answer("observe", R"({"site":"chatgpt.com","kind":"reply_unknown"})");
  answer("observe",
         R"({"site":"claude.ai","kind":"k","method":"POST","path":"/api/x","status":502,"detail":["d",{"e":null}]})");
  const auto w = written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].method, "reply_unknown");
  EXPECT_EQ(w[0].path, "/reply_unknown");
  EXPECT_EQ(w[0].status, 0);
  EXPECT_EQ(bj::serialize(w[0].object),
            R"({"source":"browser extension","observed":"reply_unknown","host":"chatgpt.com","method":"reply_unknown",)"
            R"("path":"/reply_unknown","status":null,"detail":null})");
  EXPECT_EQ(w[1].host, "claude.ai");
  EXPECT_EQ(w[1].method, "POST");
  EXPECT_EQ(w[1].path, "/api/x");
  EXPECT_EQ(w[1].status, 502);
  EXPECT_EQ(bj::serialize(w[1].object.at("detail")), R"(["d",{"e":null}])");
}

TEST_F(WebCaptureTest, MalformedObservationsAndPagesGet422) {
  start_capturing();
  for (const char* body : {R"({"site":"claude.ai"})", R"({"site":"claude.ai","kind":"k","status":70000})",
                           R"({"site":"claude.ai","kind":"k","detail":1,"detail":2})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("observe", body).status, 422) << body_of(post("observe", body));
  }
  EXPECT_EQ(post("page-data", R"({"site":"chatgpt.com","text":"t"})").status, 422);
  EXPECT_TRUE(written().empty());
}

TEST_F(WebCaptureTest, PageTextIsRestoredInItsConversationAndCaptured) {
  start_capturing();
  const kelp_engine::ScopeId scope = core_->vault->conversation_scope("chatgpt:c9");
  ASSERT_EQ(core_->engine->redact_text(scope, "alice@example.com")->text, "[EMAIL_1]");

  // No conversation: the text as it came, no capture.
  EXPECT_EQ(answer("page-data", R"({"site":"chatgpt.com","conversation":"","text":"Mail [EMAIL_1]"})"),
            (bj::object{{"text", "Mail [EMAIL_1]"}, {"restored", 0}}));
  EXPECT_TRUE(written().empty());

  EXPECT_EQ(answer("page-data", R"({"site":"chatgpt.com","conversation":"c9","text":"Mail [EMAIL_1]"})"),
            (bj::object{{"text", "Mail alice@example.com"}, {"restored", 1}}));
  const auto w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].host, "chatgpt.com");
  EXPECT_EQ(w[0].method, "PAGE");
  EXPECT_EQ(w[0].status, 200);
  EXPECT_EQ(w[0].path, "/page-data");
  EXPECT_EQ(bj::serialize(w[0].object),
            R"({"source":"browser extension","observed":"page data","host":"chatgpt.com","conversation":"c9",)"
            R"("restored_values":1,"request":{"text":"Mail [EMAIL_1]"},"response":{"text":"Mail alice@example.com"}})");
  EXPECT_EQ(extension_requests(), 1u);  // "web_page_data"
}

TEST_F(WebCaptureTest, BodiesThatAreNotCleanTextAreKeptAsBase64) {
  start_capturing();
  kelp_web::session::Capture c;
  c.site = "claude.ai";
  c.method = "POST";
  c.path = "/p";
  c.decision = bj::object{};
  struct Case {
    std::string bytes;
    const char* json;
  } cases[] = {
      {"plain\ttext\r\n", R"({"text":"plain\ttext\r\n"})"},
      {std::string("nul\0", 4), R"({"base64":"bnVsAA=="})"},
      {"\x1b[0m", R"({"base64":"G1swbQ=="})"},
      {"\xc3\x28", R"({"base64":"wyg="})"},
      {"caf\xc3\xa9", R"({"text":"café"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    c.request_body = k.bytes;
    EXPECT_EQ(bj::serialize(exchange_object(c, nullptr).at("request")), k.json);
  }
  // Only the first 8 MiB are kept.
  c.request_body = std::string(kelp_web::session::Capture::kMaxBytes + 10, 'a');
  EXPECT_EQ(exchange_object(c, nullptr).at("request").at("text").as_string().size(),
            kelp_web::session::Capture::kMaxBytes);
}

// The answer to a piece never waits for the disk: with the writer stuck on a file, captures past
// its bound are dropped at once, those taken are written in order, and once it has caught up it
// takes captures again.
TEST(CaptureQueue, AWriterThatIsBehindDropsCapturesInsteadOfHoldingUpItsCaller) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> paths;
  auto sink = [&](const std::filesystem::path&, std::string_view, std::string_view, std::uint16_t,
                  std::string_view path, const bj::value&) {
    std::unique_lock lock(mu);
    // A caller made to wait for this file would never release it: bounded, so that fails, not hangs.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    paths.emplace_back(path);
    cv.notify_all();
  };
  const auto object = [] { return bj::object{{"a", 1}}; };
  {
    CaptureWriter writer = queued_capture_writer(sink, 3);
    for (int i = 0; i < 6; ++i) writer("/data", "claude.ai", "POST", 200, "/" + std::to_string(i), object);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    bool taken = false;
    for (int tries = 0; tries < 1000 && !taken; ++tries) {
      writer("/data", "claude.ai", "POST", 200, "/again", object);
      std::unique_lock lock(mu);
      taken = cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return paths.size() > 3; });
    }
    EXPECT_TRUE(taken);
  }  // the last copy of the writer writes what it was handed
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3), (std::vector<std::string>{"/0", "/1", "/2"}));
  for (std::size_t i = 3; i < paths.size(); ++i) EXPECT_EQ(paths[i], "/again");
}

// The site names the file; whatever the page claims, the file stays in the day's browser folder.
TEST_F(WebCaptureTest, ASiteOfDotsStaysInsideTheDaysFolder) {
  kelp_config::Settings s = settings();
  s.interception.capture = true;
  start(s, /*record_captures=*/false);
  for (const char* site : {"../x", "../../../etc", "a/b", "chatgpt.com"}) {
    const bj::object request{{"site", site}, {"method", "GET"}, {"path", "/../../y"}};
    EXPECT_EQ(answer("request", bj::serialize(request)).at("action"), "pass");
  }
  routes_.clear();  // the routes' capture thread finishes what it was handed
  const std::filesystem::path data = fx_.paths.data_dir;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fx_.dir.path()))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  std::size_t browser_files = 0;
  for (const auto& f : files) {
    if (f.parent_path().parent_path() != data / "captures") continue;
    const std::string folder = f.parent_path().filename().string();
    if (!folder.starts_with("browser-")) continue;
    EXPECT_EQ(folder.size(), 16u) << folder;
    if (f.filename() != "manifest.json") ++browser_files;
  }
  EXPECT_EQ(browser_files, 4u);
  // Every capture file of the routes is one of those.
  for (const auto& f : files) {
    const auto rel = std::filesystem::relative(f, data).string();
    EXPECT_TRUE(rel.starts_with("captures/browser-")) << rel;
  }
}

}  // namespace
}  // namespace kelp_proxy::web
