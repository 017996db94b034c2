#include "web/documents.h"

#include <gtest/gtest.h>

#include "text/base64.h"
#include "web/test_host.h"

namespace kelp_web::documents {
namespace {

using settings::Outcome;

std::shared_ptr<const kelp_docs::Converted> converted(std::string text, kelp_docs::TextForm form,
                                                      std::uint32_t pages = 1) {
  auto c = std::make_shared<kelp_docs::Converted>();
  c->markdown = std::move(text);
  c->form = form;
  c->pages = pages;
  return c;
}

DocRequest doc(std::string site, std::string page, std::string name, std::optional<std::string> data) {
  DocRequest r;
  r.site = std::move(site);
  r.page = std::move(page);
  r.name = std::move(name);
  if (data) r.data = kelp_text::base64::encode(*data);
  return r;
}

class DocumentsTest : public ::testing::Test {
 protected:
  // begin, then (when it asks for a read) finish with `read`.
  DocDecision check(DocRequest r, const ReadOutcome& read) {
    Begun b = begin(*host, std::move(r));
    if (auto* d = std::get_if<DocDecision>(&b)) return *d;
    return finish(*host, std::get<PendingRead>(std::move(b)), read, drafts);
  }

  std::unique_ptr<testing::TestHost> host = testing::TestHost::in_memory();
  Drafts drafts;
};

TEST_F(DocumentsTest, BeginAnswersWhatNeedsNoReading) {
  struct Case {
    std::string_view name;
    std::function<void(testing::TestHost&)> setup;
    DocRequest request;
    DocAction want;
    std::optional<std::string> message;
    std::optional<Outcome> recorded;  // none: nothing recorded
    std::optional<std::string> error;
  };
  DocRequest no_data = doc("claude.ai", "/chat/a", "big.pdf", std::nullopt);
  no_data.size = 5'242'881;
  DocRequest no_size = doc("claude.ai", "/chat/a", "big.pdf", std::nullopt);
  DocRequest bad_base64 = doc("claude.ai", "/chat/a", "x.txt", std::nullopt);
  bad_base64.data = "!!!";
  const auto max5 = [](testing::TestHost& h) { h.web.max_document_mb = 5; };
  const Case cases[] = {
      {"switch off", [](testing::TestHost& h) { h.web.chatgpt_site = false; },
       doc("chatgpt.com", "/c/x", "a.txt", "hi"), DocAction::Pass, std::nullopt, std::nullopt, std::nullopt},
      {"mode off", [](testing::TestHost& h) { h.web.mode = settings::Mode::off; }, doc("claude.ai", "/chat/a", "a.txt", "hi"),
       DocAction::Pass, std::nullopt, std::nullopt, std::nullopt},
      {"paused", [](testing::TestHost& h) { h.running = false; }, doc("claude.ai", "/chat/a", "a.txt", "hi"),
       DocAction::Block, "Kelp is paused, so a.txt was not attached.", Outcome::blocked, "proxy_paused"},
      {"reading off, warn", [](testing::TestHost& h) { h.web.documents_enabled = false; },
       doc("claude.ai", "/chat/a", "a.txt", "hi"), DocAction::Pass,
       "Kelp couldn't read a.txt, so it was attached as it is: reading attached documents is turned off in Kelp.",
       Outcome::warned, "document_unreadable"},
      {"reading off, block",
       [](testing::TestHost& h) {
         h.web.documents_enabled = false;
         h.web.unsupported_content = settings::Unsupported::block;
       },
       doc("claude.ai", "/chat/a", "a.txt", "hi"), DocAction::Block,
       "Kelp couldn't read a.txt, so it was not attached: reading attached documents is turned off in Kelp.",
       Outcome::blocked, "document_unreadable"},
      {"reading off, pass",
       [](testing::TestHost& h) {
         h.web.documents_enabled = false;
         h.web.unsupported_content = settings::Unsupported::pass;
       },
       doc("claude.ai", "/chat/a", "a.txt", "hi"), DocAction::Pass, std::nullopt, Outcome::sent, "document_unreadable"},
      {"too large", max5, no_data, DocAction::Pass,
       "Kelp couldn't read big.pdf, so it was attached as it is: the file is 6 MB, more than the 5 MB allowed.",
       Outcome::warned, "document_unreadable"},
      {"no size", max5, no_size, DocAction::Pass,
       "Kelp couldn't read big.pdf, so it was attached as it is: the file is 0 MB, more than the 5 MB allowed.",
       Outcome::warned, "document_unreadable"},
      {"not base64", [](testing::TestHost&) {}, bad_base64, DocAction::Pass,
       "Kelp couldn't read x.txt, so it was attached as it is: the file could not be passed to Kelp.", Outcome::warned,
       "document_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = testing::TestHost::in_memory();
    c.setup(*host);
    Begun b = begin(*host, c.request);
    ASSERT_TRUE(std::holds_alternative<DocDecision>(b));
    const DocDecision& d = std::get<DocDecision>(b);
    EXPECT_EQ(d.action, c.want);
    EXPECT_EQ(d.message, c.message);
    if (!c.recorded) {
      EXPECT_TRUE(host->recorded.empty());
      continue;
    }
    ASSERT_EQ(host->recorded.size(), 1u);
    EXPECT_EQ(host->recorded[0].route, "web_document");
    EXPECT_EQ(host->recorded[0].outcome, *c.recorded);
    EXPECT_EQ(host->recorded[0].error, c.error);
  }
}

TEST_F(DocumentsTest, AReadDocumentIsRedactedInItsChatsScopeAndReplaced) {
  const DocDecision d = check(doc("claude.ai", "/chat/abc-123?x=1", "Contract.docx", "bytes"),
                              converted("Mail alice@example.com", kelp_docs::TextForm::Markdown, 3));
  EXPECT_EQ(d.action, DocAction::Replace);
  EXPECT_EQ(d.text, "Mail [EMAIL_1]");
  EXPECT_EQ(d.name, "Contract (redacted).md");
  EXPECT_EQ(d.mime, "text/markdown");
  EXPECT_EQ(d.redacted, 1u);
  EXPECT_EQ(d.pages, 3u);
  auto kind = kelp_engine::EntityKind::make("EMAIL");
  EXPECT_EQ(host->scopes().lookup(host->scopes().conversation_scope("abc-123"), *kind, 1).value(), "alice@example.com");
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_EQ(host->recorded[0].documents, 1u);
  EXPECT_EQ(host->recorded[0].document_pages, 3u);
  EXPECT_EQ(host->recorded[0].redacted, (settings::KindCounts{{"EMAIL", 1}}));
}

TEST_F(DocumentsTest, AStemWithAValueIsRedactedAndCountedToo) {
  const DocDecision d = check(doc("claude.ai", "/chat/abc", "alice@example.com.txt", "x"),
                              converted("write alice@example.com", kelp_docs::TextForm::Plain));
  EXPECT_EQ(d.name, "[EMAIL_1] (redacted).txt");
  EXPECT_EQ(d.redacted, 2u);
}

TEST_F(DocumentsTest, AuditCountsAndPasses) {
  host->web.mode = settings::Mode::audit;
  const DocDecision d =
      check(doc("chatgpt.com", "/c/xyz#frag", "a.txt", "x"), converted("alice@example.com", kelp_docs::TextForm::Plain));
  EXPECT_EQ(d, DocDecision{});
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_EQ(host->recorded[0].outcome, Outcome::audited);
  EXPECT_EQ(host->recorded[0].redacted, (settings::KindCounts{{"EMAIL", 1}}));
}

TEST_F(DocumentsTest, AReaderErrorFollowsUnsupportedContent) {
  host->web.unsupported_content = settings::Unsupported::block;
  const DocDecision d = check(doc("claude.ai", "/chat/a", "a.pdf", "x"), kelp::make_unexpected(std::string("bad pdf")));
  EXPECT_EQ(d.action, DocAction::Block);
  EXPECT_EQ(d.message, "Kelp couldn't read a.pdf, so it was not attached: bad pdf.");
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_EQ(host->recorded[0].error, "document_unreadable");
}

TEST_F(DocumentsTest, WithoutAChatTheDraftIdDecides) {
  struct Case {
    std::string_view name;
    std::optional<std::string> draft;
    bool used;
  };
  const Case cases[] = {
      {"128 bytes", std::string(128, 'd'), true},
      {"129 bytes", std::string(129, 'd'), false},
      {"10,000 bytes", std::string(10'000, 'd'), false},
      {"empty", std::string(), false},
      {"none", std::nullopt, false},
  };
  for (settings::Mode mode : {settings::Mode::redact, settings::Mode::audit}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(settings::mode_text(mode)));
      host->recorded.clear();
      host->web.mode = mode;
      DocRequest r = doc("claude.ai", "/new", "a.txt", "x");
      r.draft = c.draft;
      const DocDecision d = check(r, converted("alice@example.com", kelp_docs::TextForm::Plain));
      ASSERT_EQ(host->recorded.size(), 1u);
      if (c.used) {
        EXPECT_NE(d.action, DocAction::Block);
        // Only a redacted document leaves a draft behind for its message.
        EXPECT_EQ(drafts.take(*host, c.draft).has_value(), mode == settings::Mode::redact);
        continue;
      }
      EXPECT_EQ(d.action, DocAction::Block);
      EXPECT_EQ(d.message, "Kelp couldn't tell which chat a.txt is for. Reload the page.");
      EXPECT_EQ(host->recorded[0].error, "no_draft");
      EXPECT_EQ(host->recorded[0].outcome, Outcome::blocked);
    }
  }
}

TEST(DocumentChatId, FromThePagePath) {
  struct Case {
    std::string_view site;
    std::string page;
    std::optional<std::string_view> want;
  };
  const std::string long_id(65, 'a');
  const std::string longest_id(64, 'a');
  const Case cases[] = {
      {"claude.ai", "/chat/abc-123?x=1", "abc-123"},
      {"chatgpt.com", "/c/xyz#frag", "xyz"},
      {"chatgpt.com", "/g/g-1/c/xyz", "xyz"},
      {"claude.ai", "/chat/", std::nullopt},
      {"claude.ai", "/chat/" + long_id, std::nullopt},
      {"claude.ai", "/chat/" + longest_id, longest_id},
      {"claude.ai", "/chat/a.b", std::nullopt},
      {"claude.ai", "/chat/a.b/chat/c", std::nullopt},
      {"claude.ai", "/c/xyz", std::nullopt},
      {"claude.ai", "//chat//id_1", "id_1"},
      {"example.com", "/chat/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_id(c.site, c.page), c.want) << c.site << c.page;
}

TEST(DocumentRedactedName, ByFormAndExtension) {
  struct Case {
    kelp_docs::TextForm form;
    std::string_view name, want, mime;
  };
  using kelp_docs::TextForm;
  const Case cases[] = {
      {TextForm::Markdown, "Contract.docx", "Contract (redacted).md", "text/markdown"},
      {TextForm::Csv, "book.xlsx", "book (redacted).csv", "text/csv"},
      {TextForm::Plain, "notes.TXT", "notes (redacted).txt", "text/plain"},
      {TextForm::Plain, "data.JSON", "data (redacted).json", "application/json"},
      {TextForm::Plain, ".env", ".env (redacted).txt", "text/plain"},
      {TextForm::Plain, "archive.", "archive (redacted).txt", "text/plain"},
      {TextForm::Plain, "a/b\\c.csv", "c (redacted).csv", "text/csv"},
      {TextForm::Plain, "t.tsv", "t (redacted).tsv", "text/tab-separated-values"},
      {TextForm::Plain, "p.HTM", "p (redacted).htm", "text/html"},
      {TextForm::Plain, "x.ipynb", "x (redacted).ipynb", "application/json"},
      {TextForm::Plain, "main.rs", "main (redacted).rs", "text/plain"},
  };
  for (const Case& c : cases) {
    const NamedFile f = redacted_name(c.form, c.name, stem_of(c.name));
    EXPECT_EQ(f.name, c.want) << c.name;
    EXPECT_EQ(f.mime, c.mime) << c.name;
  }
}

TEST(DocumentSizes, RoundUpToWholeMebibytes) {
  EXPECT_EQ(mib_up(0), 0u);
  EXPECT_EQ(mib_up(5'242'880), 5u);
  EXPECT_EQ(mib_up(5'242'881), 6u);
  EXPECT_EQ(too_large(6, 5), "the file is 6 MB, more than the 5 MB allowed");
}

TEST_F(DocumentsTest, DraftsLiveSixHoursAndTheOldestGoesFirst) {
  host->now = 100'000'000;
  drafts.add("young", host->now - 21'599'999);
  drafts.add("old", host->now - 21'600'000);
  EXPECT_EQ(drafts.take(*host, std::string("young")), host->scopes().conversation_scope("web-draft:young"));
  EXPECT_EQ(drafts.take(*host, std::string("old")), std::nullopt);
  EXPECT_FALSE(drafts.contains("old"));
  EXPECT_EQ(drafts.take(*host, std::string("young")), std::nullopt);

  Drafts full;
  for (std::uint64_t i = 0; i < Drafts::kMaxDrafts; ++i) full.add("d" + std::to_string(i), host->now - 1000 + i);
  EXPECT_EQ(full.size(), 1024u);
  full.add("new", host->now);
  EXPECT_EQ(full.size(), 1024u);
  EXPECT_FALSE(full.contains("d0"));
  EXPECT_TRUE(full.contains("d1"));
  EXPECT_TRUE(full.contains("new"));
}

}  // namespace
}  // namespace kelp_web::documents
