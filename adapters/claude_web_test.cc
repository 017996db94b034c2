#include "adapters/claude_web.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/test_support.h"
#include "engine/engine.h"

namespace {

using namespace kelp_adapters::claude_web;
using namespace std::string_literals;

using kelp_adapters::test_support::frame;
using kelp_adapters::test_support::len_field;
using kelp_adapters::test_support::varint_field;

constexpr std::string_view kUuid = "0b7e3a2c-5d1f-4a8e-9c6b-2f4d8e1a7b3c";

const auto upper = [](std::string_view t, FieldPath) {
  std::string s(t);
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
};

TEST(ClaudeFrames, SplitsOnlyExactRunsOfFrames) {
  const std::string one = frame(0, "abc");
  const std::string eos = frame(kEndOfStream, "{}");
  struct Case {
    std::string name, body;
    int frames;  // -1: not framed
  };
  const std::vector<Case> cases = {
      {"empty body", "", -1},
      {"one empty frame", frame(0, ""), 1},
      {"two frames", one + eos, 2},
      {"flags 3", frame(3, "x"), 1},
      {"flags 4", "\x04" + one.substr(1), -1},
      {"first byte of JSON", "{\"a\":1}", -1},
      {"one byte after the last frame", one + "\x00"s, -1},
      {"two bytes after the last frame", one + "\x00\x00"s, -1},
      {"three bytes after the last frame", one + "\x00\x00\x00"s, -1},
      {"four bytes after the last frame", one + "\x00\x00\x00\x00"s, -1},
      {"a cut header after the last frame", one + one.substr(0, 4), -1},
      {"length past the body", one.substr(0, one.size() - 1), -1},
      {"huge length", "\x00\xFF\xFF\xFF\xFF" "abc"s, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = split_frames(c.body);
    if (c.frames < 0) {
      EXPECT_FALSE(frames);
    } else {
      ASSERT_TRUE(frames);
      EXPECT_EQ(static_cast<int>(frames->size()), c.frames);
    }
  }
  const std::string two = one + eos;
  auto frames = split_frames(two);  // views into `two`
  EXPECT_EQ((*frames)[0].payload, "abc");
  EXPECT_EQ((*frames)[1].flags, kEndOfStream);
}

TEST(ClaudeFrames, RewritesTextsAndKeepsTheRest) {
  const std::string message = len_field(1, std::string(kUuid)) + varint_field(2, 1) + len_field(3, "hello");
  // Plain frame: new payload, new length.
  EXPECT_EQ(rewrite_frame(0, message, upper),
            frame(0, len_field(1, "0B7E3A2C-5D1F-4A8E-9C6B-2F4D8E1A7B3C") + varint_field(2, 1) + len_field(3, "HELLO")));
  // A text function that changes nothing gives the frame as it was, byte for byte.
  auto same = [](std::string_view t, FieldPath) { return std::string(t); };
  EXPECT_EQ(rewrite_frame(0, message, same), frame(0, message));
  // End of stream: never read, whatever its payload.
  EXPECT_EQ(rewrite_frame(kEndOfStream, len_field(1, "x"), upper), frame(kEndOfStream, len_field(1, "x")));
  EXPECT_EQ(rewrite_frame(3, "junk", upper), frame(3, "junk"));

  // A compressed frame that grows is compressed again, with its new length in the header.
  const std::string small = *gzip(len_field(1, "a"));
  const std::string grown = rewrite_frame(kCompressed, small, [](std::string_view, FieldPath) {
    return std::string(500, 'z');
  });
  auto frames = split_frames(grown);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].flags, kCompressed);
  EXPECT_EQ(gunzip((*frames)[0].payload), len_field(1, std::string(500, 'z')));

  // A compressed payload that does not inflate passes as it came, and its texts are not read.
  std::string out;
  int calls = 0;
  auto counting = [&](std::string_view t, FieldPath) {
    ++calls;
    return std::string(t);
  };
  EXPECT_EQ(rewrite_frame_into(kCompressed, "not gzip", counting, kDefaultInflateLimit, out), FrameOutcome::not_inflated);
  EXPECT_EQ(out, frame(kCompressed, "not gzip"));
  out.clear();
  EXPECT_EQ(rewrite_frame_into(0, "\x07\x07", counting, kDefaultInflateLimit, out), FrameOutcome::unreadable);
  EXPECT_EQ(out, frame(0, "\x07\x07"));
  out.clear();
  EXPECT_EQ(rewrite_frame_into(kCompressed, *gzip(std::string(4096, 'a')), counting, 100, out), FrameOutcome::too_large);
  EXPECT_EQ(calls, 0);
}

TEST(ClaudeFrames, PayloadAndTexts) {
  const std::string a = len_field(1, "first");
  const std::string b = len_field(2, "second");
  const std::string body = frame(0, a) + frame(kCompressed, *gzip(b)) + frame(kCompressed, "bad") + frame(kEndOfStream, len_field(3, "eos"));
  EXPECT_EQ(protobuf_payload(body), a + b);
  EXPECT_EQ(text_values(body), (std::vector<std::string>{"first", "second"}));
  // Not framed: the body is the message.
  EXPECT_EQ(text_values(a), std::vector<std::string>{"first"});
  EXPECT_EQ(protobuf_payload(""), "");
  EXPECT_TRUE(text_values("").empty());
  EXPECT_TRUE(text_values("\x07junk").empty());
}

TEST(ClaudeFrames, ConversationId) {
  const std::string spaced = " " + std::string(kUuid) + " ";
  struct Case {
    std::string name, body;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"field 1", frame(0, len_field(1, kUuid) + len_field(2, "hi")), std::string(kUuid)},
      {"field 1.2", frame(0, len_field(1, len_field(1, "x") + len_field(2, kUuid))), std::string(kUuid)},
      {"compressed", frame(kCompressed, *gzip(len_field(1, kUuid))), std::string(kUuid)},
      {"unframed", len_field(1, kUuid), std::string(kUuid)},
      {"spaces kept", frame(0, len_field(1, spaced)), spaced},
      {"varint first", frame(0, varint_field(1, 3) + len_field(1, kUuid)), std::nullopt},
      {"not a uuid", frame(0, len_field(1, "0b7e3a2c-5d1f-4a8e-9c6b-2f4d8e1a7b3g")), std::nullopt},
      {"dash misplaced", frame(0, len_field(1, "0b7e3a2c5-d1f-4a8e-9c6b-2f4d8e1a7b3c")), std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversation_id(c.body), c.want);
  }
}

class PromptText : public kelp_adapters::test_support::StreamTest {};

TEST_F(PromptText, HintAndScan) {
  struct Case {
    std::string name, body;
    bool hint, scanned;
  };
  const std::vector<Case> cases = {
      {"empty body", "", false, false},
      {"19 bytes", frame(0, len_field(1, "nineteen bytes long")), false, false},
      {"20 bytes", frame(0, len_field(1, "twenty bytes of text")), true, true},
      {"a@b", frame(0, len_field(1, "a@b")), true, true},
      {"uuid only", frame(0, len_field(1, kUuid)), false, false},
      {"locale and model", frame(0, len_field(1, "en-US") + len_field(2, "claude-x")), false, false},
      // Short, without "@", but a value all the same: scanned, so not sent on as "no prompt".
      {"bare card number", frame(0, len_field(1, kUuid) + len_field(2, "4111111111111111")), false, true},
      {"bare phone number", frame(0, len_field(2, "+1 650 253 0000")), false, true},
      // JSON whose value is escaped: the plain scan does not see it.
      {"escaped at sign", frame(0, len_field(2, R"(["x\u0040y.de"])")), false, true},
      // What cannot be read cannot be said to hold nothing.
      {"frame that does not inflate", frame(kCompressed, "junk"), false, true},
      {"frame without a message", frame(0, "\x07\x07"), false, true},
      {"unframed non-message", "{\"prompt\":\"hi\"}", false, true},
      {"end of stream only", frame(kEndOfStream, "{}"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_prompt_text(c.body), c.hint);
    EXPECT_EQ(has_prompt_text(c.body, *engine), c.scanned);
  }
}

}  // namespace
