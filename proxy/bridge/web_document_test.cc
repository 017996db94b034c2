#include "proxy/bridge/web_document.h"

#include <gtest/gtest.h>

#include "proxy/bridge/web_testing.h"

namespace kelp_proxy::web {
namespace {

namespace bj = boost::json;
using bridge_testing::body_of;

class WebDocumentTest : public web_testing::WebRoutesTest {
 protected:
  bj::object send_file(std::string_view name, std::string_view bytes, std::string_view more = "") {
    return answer("document", R"({"site":"chatgpt.com","name":")" + std::string(name) + R"(","data":")" + b64(bytes) +
                                  "\"" + std::string(more) + "}");
  }
};

TEST_F(WebDocumentTest, AFileWithAValueIsReplacedByItsRedactedText) {
  start();
  const bj::object d = send_file("notes.txt", "Write to alice@example.com today.\n", R"(,"page":"/c/abc123")");
  EXPECT_EQ(d.at("action"), "replace");
  EXPECT_EQ(d.at("name"), "notes (redacted).txt");
  EXPECT_EQ(d.at("mime"), "text/plain");
  EXPECT_EQ(d.at("text"), "Write to [EMAIL_1] today.\n");
  EXPECT_EQ(d.at("redacted"), 1);
  EXPECT_EQ(d.at("pages"), 1);
  EXPECT_TRUE(core_->stats.snapshot().channels.extension.last_seen_ms);
  EXPECT_EQ(extension_requests(), 1u);
}

TEST_F(WebDocumentTest, AnswersGivenBeforeAnyRead) {
  struct Case {
    const char* what;
    bool enabled;
    std::uint32_t max_mb;
    std::string body;
    std::string message;
  } cases[] = {
      // The browser side leaves out a file the transport cannot carry: the limit named is the
      // transport's, not a setting no request can reach.
      {"left out, over the transport", true, 100, R"({"site":"chatgpt.com","name":"big.pdf","size":62914560})",
       "Kelp couldn't read big.pdf, so it was attached as it is: the file is 60 MB, more than the " +
           std::to_string(kMaxDocumentMb) + " MB allowed."},
      {"left out, over the setting", true, 10, R"({"site":"chatgpt.com","name":"big.pdf","size":20971521})",
       "Kelp couldn't read big.pdf, so it was attached as it is: the file is 21 MB, more than the 10 MB allowed."},
      {"reading off", false, 25, R"({"site":"chatgpt.com","name":"a.txt","data":"YQ=="})",
       "Kelp couldn't read a.txt, so it was attached as it is: reading attached documents is turned off in Kelp."},
      {"not base64", true, 25, R"({"site":"chatgpt.com","name":"a.txt","data":"YQ"})",
       "Kelp couldn't read a.txt, so it was attached as it is: the file could not be passed to Kelp."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelp_config::Settings s = settings();
    s.documents.enabled = c.enabled;
    s.documents.max_mb = c.max_mb;
    start(s);
    const bj::object d = answer("document", c.body);
    EXPECT_EQ(d, (bj::object{{"action", "pass"}, {"message", c.message}, {"redacted", 0}, {"pages", 0}}));
  }
}

TEST_F(WebDocumentTest, WithoutAPageTheDraftScopeIsUsedAndWithoutEitherTheFileIsRefused) {
  start();
  const bj::object drafted = send_file("n.txt", "alice@example.com", R"(,"draft":"d-1")");
  EXPECT_EQ(drafted.at("action"), "replace");
  EXPECT_EQ(drafted.at("text"), "[EMAIL_1]");
  const bj::object unknown = send_file("n.txt", "alice@example.com");
  EXPECT_EQ(unknown.at("action"), "block");
  EXPECT_EQ(unknown.at("message"), "Kelp couldn't tell which chat n.txt is for. Reload the page.");
}

TEST_F(WebDocumentTest, MalformedRequestsGet422) {
  start();
  for (const char* body : {R"({"site":"chatgpt.com","data":"YQ=="})", R"({"site":"chatgpt.com","name":"a","size":-1})",
                           R"({"site":"chatgpt.com","name":"a","data":7})", R"({"name":"a"})"}) {
    SCOPED_TRACE(body);
    const HttpResponse r = post("document", body);
    EXPECT_EQ(r.status, 422) << body_of(r);
  }
  EXPECT_FALSE(core_->stats.snapshot().channels.extension.last_seen_ms);
}

}  // namespace
}  // namespace kelp_proxy::web
