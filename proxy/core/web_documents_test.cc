#include "proxy/core/web_documents.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "docs/generated_testing.h"
#include "docs/install.h"
#include "docs/pdf_testing.h"
#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "proxy/core/docs_service.h"
#include "proxy/core/web_host.h"
#include "testing/scoped_env.h"
#include "text/base64.h"

namespace kelp_proxy::web {
namespace {

namespace asio = boost::asio;
using kelp_web::documents::DocAction;
using kelp_web::documents::DocDecision;
using kelp_web::documents::DocRequest;

// A core whose document service reads PDFs with the test PDFium, on an event loop beside a
// blocking pool.
class WebDocumentsTest : public ::testing::Test {
 protected:
  WebDocumentsTest() {
    CoreOptions o = fixture_.options();
    o.docs = docs::DocsService::open(fixture_.paths.data_dir, pool_.get_executor());
    core_ = fixture_.start(test_support::CoreFixture::settings(), std::move(o));
  }

  DocDecision decide_on(DocRequest r) {
    CoreHost host(core_, Channel::extension);
    auto f = asio::co_spawn(io_, documents::decide(host, drafts_, std::move(r)), asio::use_future);
    io_.run();
    io_.restart();
    return f.get();
  }

  static DocRequest attached(std::string name, std::string_view bytes) {
    DocRequest r;
    r.site = "claude.ai";
    r.page = "/chat/doc-chat";
    r.name = std::move(name);
    r.data = kelp_text::base64::encode(bytes);
    return r;
  }

  kelp_testing::ScopedEnv env_{kelp_docs::install::kPathVariable, kelp_docs::testing::real_path()};
  test_support::CoreFixture fixture_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  kelp_web::documents::Drafts drafts_;
  std::shared_ptr<Core> core_;
};

TEST_F(WebDocumentsTest, TextOfficeAndPdfAreReadAndReplaced) {
  ASSERT_TRUE(core_);
  const DocDecision text = decide_on(attached("notes.txt", "write to alice@example.com please"));
  EXPECT_EQ(text.action, DocAction::Replace);
  EXPECT_EQ(text.text, "write to [EMAIL_1] please");
  EXPECT_EQ(text.name, "notes (redacted).txt");
  EXPECT_EQ(text.redacted, 1u);

  const DocDecision word = decide_on(attached("report.docx", kelp_docs::testing::office("report.docx")));
  EXPECT_EQ(word.action, DocAction::Replace);
  EXPECT_EQ(word.name, "report (redacted).md");
  EXPECT_EQ(word.mime, "text/markdown");
  EXPECT_FALSE(word.text.value_or("").empty());

  const DocDecision pdf = decide_on(attached("q.pdf", kelp_docs::testing::pdf("text.pdf")));
  EXPECT_EQ(pdf.action, DocAction::Replace);
  EXPECT_EQ(pdf.pages, 2u);
  EXPECT_NE(pdf.text.value_or("").find("Quarterly Report"), std::string::npos);

  const auto rows = core_->activity.list({}).value();
  ASSERT_EQ(rows.size(), 3u);
  for (const ActivityRecord& r : rows) {
    EXPECT_EQ(r.channel, Channel::extension);
    EXPECT_EQ(r.route, "web_document");
    EXPECT_EQ(r.documents, 1u);
  }
}

TEST_F(WebDocumentsTest, AReaderErrorFollowsUnsupportedContent) {
  ASSERT_TRUE(core_);
  const DocDecision locked = decide_on(attached("secret.pdf", kelp_docs::testing::pdf("password.pdf")));
  EXPECT_EQ(locked.action, DocAction::Pass);
  EXPECT_TRUE(locked.message.value_or("").starts_with("Kelp couldn't read secret.pdf, so it was attached as it is: "))
      << locked.message.value_or("");
  const auto rows = core_->activity.list({}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "document_unreadable");
  EXPECT_EQ(rows[0].outcome, Outcome::warned);
}

}  // namespace
}  // namespace kelp_proxy::web
