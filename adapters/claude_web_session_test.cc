#include "adapters/claude_web_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/test_support.h"
#include "engine/engine.h"

namespace {

using namespace kelp_adapters::claude_web;
using kelp_adapters::test_support::kEmail;
using namespace std::string_literals;

using kelp_adapters::test_support::frame;
using kelp_adapters::test_support::len_field;
using kelp_adapters::test_support::varint_field;

std::string gz_frame(std::string_view message) { return frame(kCompressed, *gzip(message)); }

// The frames of a body, each decompressed, written as "flags:texts|" for comparing.
std::string shown(std::string_view body) {
  auto frames = split_frames(body);
  if (!frames) return "unframed";
  std::string out;
  for (const Frame& f : *frames) {
    out += std::to_string(f.flags) + ":";
    auto message = f.flags & kCompressed ? gunzip(f.payload) : std::optional<std::string>(std::string(f.payload));
    if (!message || f.flags & kEndOfStream) {
      out += "-|";
      continue;
    }
    std::vector<std::string> texts;
    collect_text(*message, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
    out += "|";
  }
  return out;
}

const std::string kId = "0b7e3a2c-5d1f-4a8e-9c6b-2f4d8e1a7b3c";

// A reply delta as the app streams it: the message id, then the delta with its text.
std::string delta(std::string_view text) { return len_field(1, kId) + len_field(2, varint_field(1, 0) + len_field(2, text)); }

class ChatSessionTest : public kelp_adapters::test_support::StreamTest {
 protected:
  ChatSession session() { return ChatSession(engine, scope); }
};

TEST_F(ChatSessionTest, RedactsEveryTextOfTheRequest) {
  const std::string request = frame(0, len_field(1, kId) + len_field(2, "mail alice@example.com please")) +
                              gz_frame(len_field(3, len_field(1, "and bob@example.org too"))) + frame(kEndOfStream, "{}");
  auto r = session().redact_strict(request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(shown(r->body), "0:" + kId + ",mail [EMAIL_1] please|1:and [EMAIL_2] too|2:-|");
  EXPECT_EQ(r->report.redacted, 2u);
  EXPECT_EQ(r->report.kinds.at("EMAIL"), 2u);

  // JSON pasted into a prompt is read as JSON: a value written with escapes is found too.
  auto pasted = session().redact_strict(
      frame(0, len_field(1, kId) + len_field(2, R"(The API returned {"owner":"lena.koch\u0040beispiel.de"})")));
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(shown(pasted->body), "0:" + kId + R"(,The API returned {"owner":"[EMAIL_3]"}|)");

  // Nothing to redact: the very same bytes, which callers take as "no rewrite".
  const std::string plain = frame(0, len_field(1, kId) + len_field(2, "hello there")) + gz_frame(len_field(1, "more"));
  auto same = session().redact_strict(plain);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, plain);
  EXPECT_EQ(same->report, kelp_engine::Report{});
  // An unframed message is redacted as one.
  auto bare = session().redact_strict(len_field(2, "to alice@example.com"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, len_field(2, "to [EMAIL_1]"));
  // Empty bodies and end-of-stream frames hold nothing to redact.
  EXPECT_EQ(session().redact_strict("")->body, "");
  EXPECT_EQ(session().redact_strict(frame(kEndOfStream, "junk"))->body, frame(kEndOfStream, "junk"));
}

// A nested message of one text of 32 to 126 bytes is printable through and through (0A, then a
// length byte that is a printable character): both ways the frame still parses with every
// length right, the prompt redacted and the reply restored.
TEST_F(ChatSessionTest, ShortNestedTextsKeepTheFrameWellFormed) {
  const std::string prompts[] = {
      "Mail anna.keller@example.org the invoice now.",                     // 45 bytes
      "Please write to anna.keller@example.org about the invoice today.",  // 64 bytes
  };
  for (const std::string& prompt : prompts) {
    SCOPED_TRACE(prompt.size());
    std::string want = prompt;
    want.replace(want.find("anna.keller@example.org"), 23, "[EMAIL_2]");
    auto r = session().redact_strict(frame(0, len_field(1, kId) + len_field(2, len_field(1, prompt))));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, frame(0, len_field(1, kId) + len_field(2, len_field(1, want))));
  }

  // Reply texts of 40 bytes, a placeholder whole in the first and cut across the next two.
  const std::string texts[] = {"Sure, I wrote to [EMAIL_1] just now. ...", "I will also copy [EMAIL_1] and then [EMA",
                               "IL_1] on the next mail about it, fine!.."};
  std::string reply;
  for (const std::string& t : texts) {
    ASSERT_EQ(t.size(), 40u);
    reply += frame(0, len_field(1, kId) + len_field(2, len_field(1, t)));
  }
  reply += frame(kEndOfStream, "{}");
  const std::string email(kEmail);
  const std::string restored[] = {"Sure, I wrote to " + email + " just now. ...",
                                  "I will also copy " + email + " and then ",
                                  email + " on the next mail about it, fine!.."};
  std::string want;
  for (const std::string& t : restored) want += frame(0, len_field(1, kId) + len_field(2, len_field(1, t)));
  want += frame(kEndOfStream, "{}");
  ChatSession s = session();
  EXPECT_EQ(s.restore_response(reply).body, want);
}

// Restored, a text may come to read as a message too: "\"\n" and ten bytes is field 4 holding
// those ten. Held text still joins the text at its path, in the frame it came in.
TEST_F(ChatSessionTest, ARestoredTextThatReadsAsAMessageStillTakesItsHeldText) {
  const std::string text = "\"\n[EMAIL_9][[";  // "[" is held; what goes on reads as a message
  const std::string reply = frame(0, len_field(1, kId) + len_field(2, text)) + frame(kEndOfStream, "{}");
  EXPECT_EQ(session().restore_response(reply).body, reply);
}

// Fails the n-th value it is asked to number, and only that one.
class FailNth final : public kelp_engine::Vault {
 public:
  explicit FailNth(int n) : n_(n) {}
  kelp::expected<std::uint64_t, kelp_engine::VaultError> get_or_create(const kelp_engine::ScopeId& scope,
                                                                       const kelp_engine::EntityKind& kind,
                                                                       std::string_view value) override {
    if (++calls == n_) {
      return kelp::make_unexpected(
          kelp_engine::VaultError{kelp_engine::VaultError::Kind::unavailable, "broke on call " + std::to_string(calls)});
    }
    return inner.get_or_create(scope, kind, value);
  }
  kelp::expected<std::optional<std::string>, kelp_engine::VaultError> lookup(const kelp_engine::ScopeId& scope,
                                                                             const kelp_engine::EntityKind& kind,
                                                                             std::uint64_t n) override {
    return inner.lookup(scope, kind, n);
  }
  kelp::expected<void, kelp_engine::VaultError> reserve(const kelp_engine::ScopeId& scope,
                                                        const kelp_engine::EntityKind& kind, std::uint64_t n) override {
    return inner.reserve(scope, kind, n);
  }
  int calls = 0;

 private:
  int n_;
  kelp_engine::MemoryVault inner;
};

TEST_F(ChatSessionTest, AnErrorOnTheSecondOfThreeTextsDiscardsTheBody) {
  auto vault = std::make_shared<FailNth>(2);
  auto failing = *kelp_engine::Engine::builder().vault(vault).build();
  ChatSession s(failing, scope);
  const std::string request = frame(0, len_field(1, "a@example.com") + len_field(2, "b@example.com")) +
                              frame(0, len_field(3, "c@example.com"));
  auto r = s.redact_strict(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vault: broke on call 2");
  EXPECT_EQ(vault->calls, 3);  // the third text was still redacted
}

TEST_F(ChatSessionTest, WhatCannotBeReadFailsInsteadOfPassing) {
  const std::string ok = frame(0, len_field(1, "hi"));
  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> cases = {
      {"compressed frame that does not inflate", ok + frame(kCompressed, "not gzip"),
       "a compressed chat frame of the request does not decompress"},
      {"frame without a message", ok + frame(0, "{\"prompt\":\"alice@example.com\"}"),
       "a chat frame of the request holds no readable protobuf message"},
      {"compressed frame without a message", gz_frame("\x07\x07"),
       "a chat frame of the request holds no readable protobuf message"},
      {"unframed body that is not a message", "{\"prompt\":\"alice@example.com\"}",
       "the request is neither chat frames nor a protobuf message"},
      {"frame that inflates past the limit", gz_frame(len_field(1, std::string(2000, 'a'))),
       "a compressed chat frame of the request decompresses to more than 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession s(engine, scope, 1000);
    auto r = s.redact_strict(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ChatSessionTest, RestoresAPlaceholderCutAcrossFrames) {
  ChatSession s = session();
  // The reply as the app receives it: a plain frame, a compressed one, a frame left unchanged,
  // the end of the stream.
  const std::string f1 = frame(0, delta("Write to [EMA"));
  const std::string f2 = gz_frame(delta("IL_1] today."));
  const std::string f3 = frame(0, delta(" Bye."));
  const std::string eos = frame(kEndOfStream, "{}");
  const std::string r1 = s.restore_frame(f1);
  const std::string r2 = s.restore_frame(f2);
  const std::string r3 = s.finish_frame(f3);
  EXPECT_EQ(r1, frame(0, delta("Write to ")));
  EXPECT_EQ(r2, gz_frame(delta(std::string(kEmail) + " today.")));
  EXPECT_EQ(r3, f3);  // nothing changed in it: byte for byte
  EXPECT_EQ(s.report().restored, 1u);
  EXPECT_EQ(s.restore_frame(eos), eos);
}

TEST_F(ChatSessionTest, HeldTextNeverLandsInAnotherField) {
  ChatSession s = session();
  // The model name in field 3 comes between the two halves of the placeholder.
  const std::string r1 = s.restore_frame(frame(0, delta("Hi [EMA")));
  const std::string r2 = s.restore_frame(frame(0, len_field(1, kId) + len_field(3, "claude-model")));
  const std::string r3 = s.finish_frame(frame(0, delta("IL_1]!")));
  EXPECT_EQ(shown(r1), "0:" + kId + ",Hi |");
  EXPECT_EQ(shown(r2), "0:" + kId + ",claude-model|");
  EXPECT_EQ(shown(r3), "0:" + kId + "," + std::string(kEmail) + "!|");
}

TEST_F(ChatSessionTest, HeldTextIsNeverDropped) {
  const std::string start = frame(0, delta("Hi ["));
  struct Case {
    std::string name, last, want;
  };
  const std::string eos = frame(kEndOfStream, "{}");
  const std::string no_text = frame(0, varint_field(4, 1));
  const std::vector<Case> cases = {
      // Held text continues in the next text of its field.
      {"same field in the last frame", frame(0, delta("x")), "0:" + kId + ",[x|"},
      // The last text ends inside a possible placeholder: what is held at the end joins it.
      {"held at the end of the last frame", frame(0, delta("x [EMAIL")), "0:" + kId + ",[x [EMAIL|"},
      {"compressed last frame", gz_frame(delta("x [EMAIL")), "1:" + kId + ",[x [EMAIL|"},
      // The end-of-stream frame as the last one: a data frame of its own goes before it, made from
      // the message that carried the field.
      {"end of stream", eos, "0:" + kId + ",[|2:-|"},
      // Several frames at once: the last data frame takes it.
      {"several frames", frame(0, delta("a")) + frame(0, delta("b [")) + eos, "0:" + kId + ",[a|0:" + kId + ",b [|2:-|"},
      // A last frame without a text of that field: a frame of its own right after it.
      {"no text field", no_text, "0:|0:" + kId + ",[|"},
      {"no text field, then end of stream", no_text + eos, "0:|0:" + kId + ",[|2:-|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession s = session();
    EXPECT_EQ(shown(s.restore_frame(start)), "0:" + kId + ",Hi |");
    EXPECT_EQ(shown(s.finish_frame(c.last)), c.want);
    // Nothing is held any more.
    EXPECT_EQ(s.finish_frame(eos), eos);
  }
}

// A reply that ends in a bare message (no frames) after frames: the bare message cannot take a
// frame of its own, so text held for a field it lacks is added to it as that field.
TEST_F(ChatSessionTest, HeldTextOfAFieldABareMessageLacksIsAddedToIt) {
  const std::string start = frame(0, delta("Hi ["));
  const std::string held = len_field(2, len_field(2, "["));
  struct Case {
    std::string name, last, want;
  };
  const std::vector<Case> cases = {
      {"no text at all", varint_field(4, 1), varint_field(4, 1) + held},
      {"another text field", len_field(3, "claude-model"), len_field(3, "claude-model") + held},
      {"the parent without the text", len_field(2, varint_field(1, 0)), len_field(2, varint_field(1, 0)) + held},
      {"nothing", "", held},
      // The field is there: the held text goes into it, ahead of its own text.
      {"the same field", delta("x"), delta("[x")},
      // Not a message: passed on as it came.
      {"not a message", "\x07junk", "\x07junk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession s = session();
    EXPECT_EQ(shown(s.restore_frame(start)), "0:" + kId + ",Hi |");
    EXPECT_EQ(s.finish_frame(c.last), c.want);
  }
  // A placeholder the bare message completes is restored whole, not cut at the frame's end.
  ChatSession s = session();
  (void)s.restore_frame(frame(0, delta("Hi [EMA")));
  EXPECT_EQ(s.finish_frame(delta("IL_1]")), delta(std::string(kEmail)));
}

TEST_F(ChatSessionTest, OwnFrameKeepsOnlyTheHeldTextOfTheField) {
  ChatSession s = session();
  // Two texts of the field in one compressed frame; the second ends with the start of a
  // placeholder. The frame made for the held text empties the first, so nothing is sent twice.
  const std::string message = len_field(1, kId) + len_field(2, len_field(2, "one ")) + len_field(2, len_field(2, "two ["));
  EXPECT_EQ(shown(s.restore_frame(gz_frame(message))), "1:" + kId + ",one ,two |");
  EXPECT_EQ(shown(s.finish_frame(frame(kEndOfStream, ""))), "1:" + kId + ",,[|2:-|");
}

TEST_F(ChatSessionTest, RestoresWholeResponses) {
  struct Case {
    std::string name, body, want;
  };
  const std::string eos = frame(kEndOfStream, "{}");
  const std::vector<Case> cases = {
      {"three data frames and the end",
       frame(0, delta("a [EM")) + gz_frame(delta("AIL_1] b [PERS")) + frame(0, delta("ON_1]")) + eos,
       "0:" + kId + ",a |1:" + kId + "," + std::string(kEmail) + " b |0:" + kId + ",Jo \"Q\" Smith\\Jr\nII|2:-|"},
      {"ends inside a placeholder", frame(0, delta("a [EM")) + frame(0, delta("AIL")) + eos,
       "0:" + kId + ",a |0:" + kId + ",[EMAIL|2:-|"},
      {"end of stream only", eos + eos, "2:-|2:-|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession s = session();
    kelp_adapters::RewrittenBody r = s.restore_response(c.body);
    EXPECT_EQ(shown(r.body), c.want);
  }
  ChatSession s = session();
  EXPECT_EQ(s.restore_response(eos).body, eos);
  // A bare message is finished as one.
  kelp_adapters::RewrittenBody bare = s.restore_response(len_field(1, "to [EMAIL_1]") + len_field(1, " and [EMAIL_1"));
  EXPECT_EQ(bare.body, len_field(1, "to " + std::string(kEmail)) + len_field(1, " and [EMAIL_1"));
  EXPECT_EQ(bare.report.restored, 1u);
  // Bytes that are neither frames nor a message pass as they are.
  EXPECT_EQ(s.restore_response("\x07junk").body, "\x07junk");
}

TEST_F(ChatSessionTest, UnchangedFramesAreByteIdentical) {
  ChatSession s = session();
  // Compressed by another writer at another level: kept as received when no text changes.
  std::string foreign = *gzip(delta("plain text"));
  foreign[8] = 0;  // another extra-flags byte: still valid gzip, not what *gzip() writes
  const std::string reply = frame(0, delta("hello")) + frame(kCompressed, foreign) + frame(kEndOfStream, "{\"x\":1}");
  EXPECT_EQ(s.restore_response(reply).body, reply);
}

TEST_F(ChatSessionTest, CompressedFramesAreBounded) {
  ChatSession s(engine, scope, 1000);
  const std::string big = gz_frame(len_field(1, std::string(5000, 'a') + "[EMAIL_1]"));
  // Too large to inflate: passed on as it came, never inflated past the limit.
  EXPECT_EQ(s.restore_frame(big), big);
}

}  // namespace
