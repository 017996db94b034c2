#include "proxy/listen/upload.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "proxy/core/clock.h"
#include "adapters/claude_web.h"
#include "proxy/core/docs_service.h"
#include "proxy/listen/dispatch.h"
#include "proxy/listen/listener_testing.h"
#include "proxy/listen/listen_testing.h"
#include "proxy/listen/upload_route.h"

namespace kelp_proxy::upload {
namespace {

namespace bj = boost::json;
using kelp_proxy::listen::testing::body_of;
using kelp_proxy::listen::testing::capture_files;
using kelp_proxy::listen::testing::request_of;
using kelp_proxy::listen::testing::rows;

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// A form in the desktop app's layout: a preamble, a text field, the file, an epilogue.
std::string form_body(std::string_view file_data = "write to ann@example.com please",
                      std::string_view draft = "draft-7") {
  std::string b = "preamble\r\n";
  b += "--XyZ\r\nContent-Disposition: form-data; name=\"client_upload_id\"\r\n\r\n";
  b += draft;
  b += "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\n";
  b += file_data;
  b += "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"orgId\"\r\n\r\norg-1\r\n--XyZ--\r\nepilogue";
  return b;
}

TEST(UploadForm, ReadsTheBoundaryInItsForms) {
  const std::string body = form_body();
  struct Case {
    std::string_view type;
    bool readable;
  } const cases[] = {
      {"multipart/form-data; boundary=XyZ", true},
      {"Multipart/Form-Data ; charset=utf-8; boundary=\"XyZ\"", true},
      {"multipart/form-data; BOUNDARY = XyZ ", true},
      {"multipart/form-data;boundary=XyZ", true},
      {"multipart/form-data", false},
      {"multipart/form-data; boundary=", false},
      {"multipart/form-data; boundary=\"\"", false},
      {"multipart/mixed; boundary=XyZ", false},
      {"multipart/form-data; boundary=Other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Form::parse(c.type, body).has_value(), c.readable);
  }
}

TEST(UploadForm, AnyBrokenPartMakesTheBodyUnreadable) {
  struct Case {
    std::string_view name;
    std::string body;
  } const cases[] = {
      {"no final --", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ\r\n"},
      {"part not ending in CR LF", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv--XyZ--"},
      {"no blank line", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n--XyZ--"},
      {"one delimiter", "--XyZ--"},
      {"headers not UTF-8", "--XyZ\r\nContent-Disposition: form-data; name=\"\xff\"\r\n\r\nv\r\n--XyZ--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Form::parse(kType, c.body));
  }
}

TEST(UploadForm, PartsFieldsAndTheFile) {
  const std::string body = form_body();
  const auto form = Form::parse(kType, body);
  ASSERT_TRUE(form);
  ASSERT_EQ(form->parts().size(), 3u);
  EXPECT_EQ(form->field("client_upload_id"), "draft-7");
  EXPECT_EQ(form->field("orgId"), "org-1");
  EXPECT_FALSE(form->field("file"));  // it has a filename
  ASSERT_TRUE(form->file());
  EXPECT_EQ(form->file()->filename, "notes.txt");
  EXPECT_EQ(form->file()->data, "write to ann@example.com please");

  const std::string other = "--b\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"x.txt\"\r\n\r\nx\r\n"
                            "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ny\r\n--b--";
  EXPECT_FALSE(Form::parse("multipart/form-data; boundary=b", other)->file());
  const std::string empty_name = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\nz\r\n--b--";
  EXPECT_EQ(Form::parse("multipart/form-data; boundary=b", empty_name)->file()->filename, "");
}

TEST(UploadForm, DispositionParameters) {
  struct Case {
    std::string_view line, param;
    std::optional<std::string> want;
  } const cases[] = {
      {"CONTENT-DISPOSITION: form-data; NAME=\"File\"", "name", "File"},
      {"Content-Disposition: form-data; name=\"a\"; FILENAME=\"R\xC3\xA9sum\xC3\xA9.txt\"", "filename",
       "R\xC3\xA9sum\xC3\xA9.txt"},
      {"Content-Disposition: form-data; filename=\"a%22b%0D%0Ac\"", "filename", "a\"b\r\nc"},
      {"Content-Disposition: form-data; filename=\"x.txt\"", "name", std::nullopt},
      {"Content-Disposition: form-data; name=plain", "name", std::nullopt},
      {"Content-Disposition: form-data;name=\"tight\"", "name", std::nullopt},
      {"Content-Disposition: form-data; name=\"open", "name", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(disposition(c.line, c.param), c.want);
  }
  EXPECT_FALSE(disposition(std::nullopt, "name"));
}

TEST(UploadForm, WithFileChangesOnlyTheFilePart) {
  const std::string body = form_body();
  const auto form = Form::parse(kType, body);
  ASSERT_TRUE(form);
  const std::string out = form->with_file("notes \"(redacted)\"\r\n.txt", "text/plain", "write to [EMAIL_1] please");
  const std::size_t file_at = body.find("Content-Disposition: form-data; name=\"file\"");
  const std::size_t after = body.find("\r\n--XyZ\r\nContent-Disposition: form-data; name=\"orgId\"");
  EXPECT_EQ(out.substr(0, file_at), body.substr(0, file_at));
  EXPECT_TRUE(out.ends_with(body.substr(after)));
  EXPECT_NE(out.find("Content-Disposition: form-data; name=\"file\"; filename=\"notes %22(redacted)%22%0D%0A.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\nwrite to [EMAIL_1] please\r\n--XyZ"),
            std::string::npos);
  const auto again = Form::parse(kType, out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file()->filename, "notes \"(redacted)\"\r\n.txt");

  const std::string no_file = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b--";
  EXPECT_EQ(Form::parse("multipart/form-data; boundary=b", no_file)->with_file("n", "t", "c"), no_file);
}

TEST(UploadForm, TenThousandParts) {
  std::string body;
  for (int i = 0; i < 10'000; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
  body += "--b--";
  const auto form = Form::parse("multipart/form-data; boundary=b", body);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->parts().size(), 10'000u);
  EXPECT_EQ(form->field("f9999"), "v");
}

TEST(UploadChat, RecentForLessThanThirtyMinutes) {
  std::uint64_t before = 0, after = 1;
  while (before != after) {
    before = web::mono_ms();
    seen_chat("chat-1");
    after = web::mono_ms();
  }
  EXPECT_EQ(recent_chat(before + 1'799'999), "chat-1");
  EXPECT_FALSE(recent_chat(before + 1'800'000));
  EXPECT_EQ(recent_chat(before > 5 ? before - 5 : 0), "chat-1");  // a clock read before the chat: age 0
}

TEST(UploadRoute, WhatCountsAsAnUpload) {
  test_support::CoreFixture fx;
  auto core = fx.start();
  struct Case {
    std::string_view host, method, target;
    bool upload;
  } const cases[] = {
      {"claude.ai", "POST", "/api/org-1/upload", true},
      {"Claude.AI.", "POST", "/api/org-1/upload?x=1", true},
      {"claude.ai", "POST", "//api//org-1/upload/", true},
      {"claude.ai", "POST", "/api/organizations/upload", false},
      {"claude.ai", "GET", "/api/org-1/upload", false},
      {"claude.ai", "POST", "/api/org-1/upload/more", false},
      {"a.claude.ai", "POST", "/api/org-1/upload", false},
      {"chatgpt.com", "POST", "/api/org-1/upload", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::string(c.method) + " " + std::string(c.target));
    EXPECT_EQ(listen::is_upload(*core, c.host, c.method, c.target), c.upload);
  }
}

struct UploadRouteTest : ::testing::Test, listen::testing::SiteFixture {
  boost::asio::thread_pool pool{2};
  std::shared_ptr<Core> core;

  void start_with(kelp_config::Settings s) {
    CoreOptions o = options();
    o.docs = docs::DocsService::open(paths.data_dir, pool.get_executor());
    core = start(std::move(s), std::move(o));
  }
  void start_with(bool capture = false, kelp_config::Unsupported unsupported = kelp_config::Unsupported::warn,
                  kelp_config::Mode mode = kelp_config::Mode::redact) {
    kelp_config::Settings s = site_settings(capture);
    s.behavior.unsupported_content = unsupported;
    s.behavior.mode = mode;
    start_with(std::move(s));
  }
  void SetUp() override { forget_for_testing(); }
  HttpResponse upload(std::string body, std::string type = std::string(kType)) {
    return kelp_net::run(listen::upload_route(
        core, "claude.ai", request_of("POST", "/api/org-1/upload", {{"content-type", std::move(type)}}, std::move(body))));
  }
};

TEST_F(UploadRouteTest, TheFileIsReplacedByItsRedactedText) {
  start_with(true);
  HttpResponse r = upload(form_body());
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(site.seen().size(), 1u);
  const std::string sent = site.seen()[0].body;
  EXPECT_EQ(sent.find("ann@example.com"), std::string::npos);
  EXPECT_NE(sent.find("filename=\"notes (redacted).txt\""), std::string::npos);
  EXPECT_NE(sent.find("write to [EMAIL_1] please"), std::string::npos);
  EXPECT_TRUE(sent.starts_with("preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"client_upload_id\""));
  EXPECT_TRUE(sent.ends_with("name=\"orgId\"\r\n\r\norg-1\r\n--XyZ--\r\nepilogue"));

  const auto logged = rows(*core, 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].channel, Channel::desktop);
  EXPECT_EQ(logged[0].documents, 1u);
  const auto files = capture_files(captures());
  ASSERT_EQ(files.size(), 1u);
  const bj::value x = bj::parse(kelp_testing::read_file(files[0]));
  EXPECT_NE(std::string(x.at("request").at("text").as_string()).find("ann@example.com"), std::string::npos);
  EXPECT_NE(std::string(x.at("upstream_request").at("text").as_string()).find("[EMAIL_1]"), std::string::npos);
}

TEST_F(UploadRouteTest, AnUnreadableFormIsRefusedOrSentOnAsTheSettingsSay) {
  start_with(false, kelp_config::Unsupported::block);
  HttpResponse refused = upload(form_body(), "multipart/form-data");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(std::get<std::string>(refused.body),
            R"({"type":"error","error":{"type":"invalid_request_error","message":"Kelp couldn't read this upload, so it was not sent."}})");
  EXPECT_TRUE(site.seen().empty());

  kelp_config::Settings warn = site_settings();
  warn.behavior.unsupported_content = kelp_config::Unsupported::warn;
  ASSERT_TRUE(core->apply(test_support::config_of(warn)));
  HttpResponse sent = upload(form_body(), "multipart/form-data");
  EXPECT_EQ(sent.status, 200);
  ASSERT_EQ(site.seen().size(), 1u);
  EXPECT_EQ(site.seen()[0].body, form_body());  // unchanged
  const auto logged = rows(*core, 1);           // sent unread, and recorded so
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].error, "document_unreadable");
  EXPECT_EQ(logged[0].outcome, Outcome::warned);
  EXPECT_EQ(logged[0].channel, Channel::desktop);
}

TEST_F(UploadRouteTest, PausedOffAndTooLarge) {
  start_with();
  core->set_running(false);
  HttpResponse paused = upload(form_body());
  EXPECT_EQ(paused.status, 503);
  core->set_running(true);

  kelp_config::Settings s = site_settings();
  s.behavior.mode = kelp_config::Mode::off;
  ASSERT_TRUE(core->apply(test_support::config_of(s)));
  HttpResponse off = upload(form_body());
  EXPECT_EQ(off.status, 200);
  (void)body_of(off);
  ASSERT_EQ(site.seen().size(), 1u);
  EXPECT_EQ(site.seen()[0].body, form_body());

  s.behavior.mode = kelp_config::Mode::redact;
  s.proxy.max_body_mb = 1;
  ASSERT_TRUE(core->apply(test_support::config_of(s)));
  HttpResponse big = upload(form_body(std::string(1'048'576, 'a')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(site.seen().size(), 1u);
}

// The app uploads a document, then sends the message that refers to it; the site's reply quotes
// the document as it got it. Whichever chat the message goes to, the reply must come back with
// the document's own values, not values of other chats that happen to share placeholders.
TEST_F(UploadRouteTest, TheMessageAfterAnUploadRestoresTheDocumentsValues) {
  using listen::testing::chat_frames;
  constexpr std::string_view kChatPath = "/api/organizations/o/PerformAction";
  struct Case {
    std::string_view name;
    bool chat_before;            // a chat call in another chat before the upload
    bool same_chat;              // the message goes to that chat, else to a new one
    int files;                   // documents uploaded for the message
    bool refused_first = false;  // an upload refused for an id too long to be a draft's, first
    bool newer_between = false;  // a chat call in a third chat after that, before the upload
  } const cases[] = {
      {"new chat after another chat", true, false, 1},
      {"new chat, nothing before", false, false, 1},
      {"new chat, two files", false, false, 2},
      {"the same chat", true, true, 1},
      {"new chat after a refused upload", false, false, 1, true},
      // The file is attached in an older chat reopened after a newer one was used: the older
      // chat's own values share placeholders with the newer chat's.
      {"an older chat reopened", true, true, 1, false, true},
      {"an older chat reopened, two files", true, true, 2, false, true},
  };
  start_with();
  char n = '0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_for_testing();
    // Chats of their own for every case: the vault keeps what earlier cases put in theirs.
    const std::string old_chat = std::string("0b5c7a1e-8f3d-4c2a-9e6b-1d2f3a4b5c6") + n;
    const std::string message_in = c.same_chat ? old_chat : std::string("11111111-2222-4333-8444-55555555555") + n;
    ++n;
    std::string document;  // the uploaded documents as the site got them
    reply([&](const kelp_testing::SeenRequest& q) {
      if (q.target.ends_with("/upload")) {
        const auto form = Form::parse(q.header("content-type"), q.body);
        if (form && form->file()) document += std::string(form->file()->data) + "|";
        return kelp_testing::Reply::full(200, "{}");
      }
      const auto texts = kelp_adapters::claude_web::text_values(q.body);
      return listen::testing::echo_chat(
          kelp_testing::SeenRequest{q.method, q.target, q.headers,
                                    chat_frames(message_in, document + (texts.empty() ? "" : texts.back()))},
          message_in);
    });
    auto chat = [&](std::string_view id, std::string_view text) {
      HttpResponse r = kelp_net::run(listen::dispatch(
          core, "claude.ai", request_of("POST", std::string(kChatPath), {}, chat_frames(id, text))));
      EXPECT_EQ(r.status, 200);
      const auto texts = kelp_adapters::claude_web::text_values(body_of(r).body);
      return texts.empty() ? std::string() : texts.back();
    };
    if (c.chat_before) chat(old_chat, "Mail old@example.com and old2@example.com");
    if (c.newer_between)
      chat(std::string("22222222-3333-4444-8555-66666666666") + n, "Mail newer@example.com");
    if (c.refused_first) {
      EXPECT_EQ(upload(form_body("write to zed@example.com", std::string(129, 'u'))).status, 422);
    }
    for (int i = 0; i < c.files; ++i) {
      EXPECT_EQ(upload(form_body("write to file" + std::to_string(i) + "@example.com please", "")).status, 200);
    }
    ASSERT_EQ(document.find("@example.com"), std::string::npos) << document;
    std::string expected = "You wrote: ";
    for (int i = 0; i < c.files; ++i) expected += "write to file" + std::to_string(i) + "@example.com please|";
    expected += "and cc new@example.com";
    EXPECT_EQ(chat(message_in, "and cc new@example.com"), expected);
  }
}

}  // namespace
}  // namespace kelp_proxy::upload
