#include "web/scopes.h"

#include <gtest/gtest.h>

#include "adapters/test_support.h"
#include "text/unicode.h"
#include "web/test_host.h"

namespace kelp_web::scopes {
namespace {

using kelp_adapters::test_support::frame;
using kelp_adapters::test_support::len_field;

const std::string kUuid = "0b7e3a2c-5d1f-4a8e-9c6b-2f4d8e1a7b3c";

// A chat call's frames: the conversation UUID (if any) at field 1, the typed text at field 2.
std::string chat(std::string_view uuid, std::string_view text) {
  std::string message;
  if (!uuid.empty()) message += len_field(1, uuid);
  if (!text.empty()) message += len_field(2, text);
  return frame(0, message);
}

std::string title_body(std::string_view message) {
  std::string out = R"({"first_session_message":)";
  kelp_text::json::write_string(message, out);
  return out + "}";
}

TEST(HashText, KnownAnswers) {
  // Checked against Python 3.11's hash(text.encode() + b"\xff") with PYTHONHASHSEED=0, which is
  // SipHash-1-3 under the zero key; the 7-byte text fills one block with its 0xFF exactly.
  struct Case {
    std::string_view text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"", 3476900567878811119u},
      {"a", 8186225505942432243u},
      {"hello", 16156531084128653017u},
      {"1234567", 13377084036623622212u},
      {"12345678", 4669193037608055501u},
      {"The quick brown fox jumps over the lazy dog", 10219234351447663177u},
      {"caf\xc3\xa9 \xc3\xbc" "n\xc3\xaf" "code", 4559753635245023271u},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_text(c.text), c.want) << c.text;
  // The key a title request falls back to is the same in every run.
  EXPECT_EQ(title_key(hash_text("hello")), "title:16156531084128653017");
}

class ScopesTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::TestHost> host = testing::TestHost::in_memory();
  host::Scopes& scopes() { return host->scopes(); }
  const kelp_engine::Engine& engine() { return *host->engine(); }
  kelp_engine::ScopeId chat_a = scopes().conversation_scope("chat-a");
  kelp_engine::ScopeId chat_b = scopes().conversation_scope("chat-b");
  PromptHints hints;
};

TEST_F(ScopesTest, ChatScope) {
  struct Case {
    std::string name, frames;
    ChatScope open, closed;  // fail_closed off, on
  };
  const ChatScope scoped{ChatScope::Scoped, scopes().conversation_scope(kUuid)};
  const ChatScope no_prompt{ChatScope::NoPrompt};
  const ChatScope unknown{ChatScope::Unknown}, refused{ChatScope::UnknownRefused};
  const Case cases[] = {
      {"uuid alone", chat(kUuid, ""), scoped, scoped},
      {"uuid and text", chat(kUuid, "please write to alice@example.com"), scoped, scoped},
      {"nothing typed", chat("", "hi"), no_prompt, no_prompt},
      {"empty body", "", no_prompt, no_prompt},
      {"long text", chat("", "a question long enough to matter"), unknown, refused},
      // Short and without "@": only the engine can tell that it must not pass unchecked.
      {"a bare card number", chat("", "4111111111111111"), unknown, refused},
      {"a frame that is not a message", frame(0, "\xff\xff\xff"), unknown, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_scope(c.frames, engine(), scopes(), false), c.open);
    EXPECT_EQ(chat_scope(c.frames, engine(), scopes(), true), c.closed);
  }
}

TEST_F(ScopesTest, TitleFindsTheChatWithinFiveMinutes) {
  const std::string first = "Plan my trip to Lisbon";
  hints.remember(chat(kUuid, first), chat_a, 10'000);
  const kelp_engine::ScopeId own = scopes().conversation_scope(title_key(hash_text(first)));
  struct Case {
    std::uint64_t now;
    kelp_engine::ScopeId want;
  };
  // Each look drops what has expired, so the ages only grow.
  const Case cases[] = {{0, chat_a}, {10'000 + 299'999, chat_a}, {10'000 + 300'000, own}, {10'000, own}};
  for (const Case& c : cases) EXPECT_EQ(hints.title_scope(title_body(first), scopes(), c.now), c.want) << c.now;
}

TEST_F(ScopesTest, OnlyTextsOfEightBytesOrMoreAreRemembered) {
  hints.remember(chat("", "1234567"), chat_a, 0);
  hints.remember(chat("", "12345678"), chat_a, 0);
  EXPECT_EQ(hints.title_scope(title_body("1234567"), scopes(), 0),
            scopes().conversation_scope(title_key(hash_text("1234567"))));
  EXPECT_EQ(hints.title_scope(title_body("12345678"), scopes(), 0), chat_a);
}

TEST_F(ScopesTest, LatestChatWinsAndFutureStampsCountAsNew) {
  const std::string first = "Same opening message";
  hints.remember(chat("", first), chat_a, 500'000);
  hints.remember(chat("", first), chat_b, 500'001);
  EXPECT_EQ(hints.title_scope(title_body(first), scopes(), 500'002), chat_b);
  // Asked at an earlier time (another thread read the clock first): age 0, still there.
  EXPECT_EQ(hints.title_scope(title_body(first), scopes(), 1), chat_b);
  EXPECT_EQ(hints.size_for_testing(), 2u);
}

TEST_F(ScopesTest, HintsAreBoundedOldestFirst) {
  for (std::size_t i = 0; i < PromptHints::kMaxHints + 1; ++i)
    hints.remember(chat("", "message number " + std::to_string(i)), i == 0 ? chat_a : chat_b, 0);
  EXPECT_EQ(hints.size_for_testing(), PromptHints::kMaxHints);
  EXPECT_NE(hints.title_scope(title_body("message number 0"), scopes(), 0), chat_a);
  EXPECT_EQ(hints.title_scope(title_body("message number 1"), scopes(), 0), chat_b);
}

TEST_F(ScopesTest, TitleBodiesWithoutAMessage) {
  const std::string not_json = "not json \xff";
  struct Case {
    std::string body;
    std::string key;
  };
  const Case cases[] = {
      {not_json, title_key(hash_text(kelp_text::unicode::sanitize_utf8(not_json)))},
      {R"({"first_session_message":7})", title_key(hash_text(R"({"first_session_message":7})"))},
      {R"({"other":"x"})", title_key(hash_text(R"({"other":"x"})"))},
      {title_body(""), title_key(hash_text(""))},
  };
  for (const Case& c : cases) EXPECT_EQ(hints.title_scope(c.body, scopes(), 0), scopes().conversation_scope(c.key)) << c.body;
}

TEST(PromptHintsProcess, FreeFunctionsShareOneList) {
  auto host = testing::TestHost::in_memory();
  const kelp_engine::ScopeId scope = host->scopes().conversation_scope("c");
  remember_prompts(chat("", "shared by the process"), scope, 42);
  EXPECT_EQ(title_scope(R"({"first_session_message":"shared by the process"})", host->scopes(), 43), scope);
}

}  // namespace
}  // namespace kelp_web::scopes
