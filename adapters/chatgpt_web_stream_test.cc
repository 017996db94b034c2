#include <gtest/gtest.h>

#include "adapters/chatgpt_web.h"
#include "adapters/test_support.h"
#include "engine/engine.h"

namespace {

using namespace kelp_adapters::chatgpt_web;
using kelp_adapters::test_support::kEmail;
using kelp_adapters::test_support::push_all;

class ChatgptStream : public kelp_adapters::test_support::StreamTest {
 protected:
  ReplyStream make() { return ReplyStream(engine, scope); }
  // The whole reply in one piece, then the end.
  std::string run(std::string_view wire) {
    ReplyStream s = make();
    return push_all(s, wire);
  }
};

// A reply as the site streams it: the encoding marker, the message added at the root (with the
// conversation id), text appended to its part with implicit operations, a patch that ends it, the
// closing record and the end marker.
const std::string kReply = R"(event: delta_encoding
data: "v1"

event: delta
data: {"p": "", "o": "add", "v": {"message": {"id": "m1", "author": {"role": "assistant"}, "content": {"content_type": "text", "parts": [""]}, "status": "in_progress"}, "conversation_id": "c-123"}, "c": 0}

event: delta
data: {"p": "/message/content/parts/0", "o": "append", "v": "Write to [EM"}

event: delta
data: {"v": "AIL"}

event: delta
data: {"v": "_1] now, [PERS"}

event: delta
data: {"p": "", "o": "patch", "v": [{"p": "/message/content/parts/0", "o": "append", "v": "ON_1]. [EMAIL"}, {"p": "/message/status", "o": "replace", "v": "finished_successfully"}]}

data: {"type": "message_stream_complete", "conversation_id": "c-123"}

data: [DONE]

)";

TEST_F(ChatgptStream, RestoresAReplay) {
  ReplyStream s = make();
  const std::string out = push_all(s, kReply);
  const std::string want = R"(event: delta_encoding
data: "v1"

event: delta
data: {"p":"","o":"add","v":{"message":{"id":"m1","author":{"role":"assistant"},"content":{"content_type":"text","parts":[""]},"status":"in_progress"},"conversation_id":"c-123"},"c":0}

event: delta
data: {"p":"/message/content/parts/0","o":"append","v":"Write to "}

event: delta
data: {"v":""}

event: delta
data: {"v":"alice@example.com now, "}

event: delta
data: {"p":"","o":"patch","v":[{"p":"/message/content/parts/0","o":"append","v":"Jo \"Q\" Smith\\Jr\nII. "},{"p":"/message/content/parts/0","o":"append","v":"[EMAIL"},{"p":"/message/status","o":"replace","v":"finished_successfully"}]}

data: {"type":"message_stream_complete","conversation_id":"c-123"}

data: [DONE]

)";
  EXPECT_EQ(out, want);
  EXPECT_EQ(s.conversation_id(), "c-123");
  EXPECT_EQ(s.unknown_events(), 0u);
  EXPECT_EQ(s.unfinished_events(), 0u);
  EXPECT_EQ(s.report().restored, 2u);

  // Any chunking gives the same bytes.
  ReplyStream bytewise = make();
  std::string pieces;
  for (char c : kReply) pieces += bytewise.push(std::string_view(&c, 1));
  EXPECT_EQ(pieces + bytewise.finish(), want);
}

TEST_F(ChatgptStream, HeldTextIsReleasedBeforeTheStreamMovesOn) {
  struct Case {
    std::string name, wire, want;
  };
  const std::vector<Case> cases = {
      {"replace of a path with held text",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"x [EM\"}\n\n"
       "data: {\"p\":\"/a\",\"o\":\"replace\",\"v\":\"new\"}\n\n",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"x \"}\n\n"
       "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EM\"}\n\n"
       "data: {\"p\":\"/a\",\"o\":\"replace\",\"v\":\"new\"}\n\n"},
      {"addition at the root",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"x [\"}\n\n"
       "data: {\"p\":\"\",\"o\":\"add\",\"v\":{}}\n\n",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"x \"}\n\n"
       "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[\"}\n\n"
       "data: {\"p\":\"\",\"o\":\"add\",\"v\":{}}\n\n"},
      {"end marker with white space",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EMAIL_\"}\n\n"
       "data:  [DONE] \n\n",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"\"}\n\n"
       "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EMAIL_\"}\n\n"
       "data:  [DONE] \n\n"},
      {"closing record",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[\"}\n\n"
       "data: {\"type\":\"conversation_detail_metadata\",\"x\":\"[EMAIL_1]\"}\n\n",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"\"}\n\n"
       "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[\"}\n\n"
       "data: {\"type\":\"conversation_detail_metadata\",\"x\":\"alice@example.com\"}\n\n"},
      // Events passed on as they came: what is held goes first, so the text keeps its order.
      {"not JSON",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[\"}\n\n"
       "data: {oops\n\n",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"\"}\n\n"
       "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[\"}\n\n"
       "data: {oops\n\n"},
      {"a JSON string",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[\"}\n\n"
       "event: delta_encoding\ndata:   \"v1\"\n\n",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"\"}\n\n"
       "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[\"}\n\n"
       "event: delta_encoding\ndata:   \"v1\"\n\n"},
      // The end of the reply: released after the last event.
      {"end of the reply",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"ok [EMAIL_1\"}\n\n",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"ok \"}\n\n"
       "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EMAIL_1\"}\n\n"},
      // Appends to other paths do not release.
      {"appends to two paths",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EMA\"}\n\n"
       "data: {\"p\":\"/b\",\"o\":\"append\",\"v\":\"b\"}\n\n"
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"IL_1]\"}\n\n",
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"\"}\n\n"
       "data: {\"p\":\"/b\",\"o\":\"append\",\"v\":\"b\"}\n\n"
       "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"alice@example.com\"}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.wire), c.want);
  }
}

TEST_F(ChatgptStream, ImplicitEventsGetTheirOperationWhenThePageWouldLoseIt) {
  const std::string wire =
      "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"x [EM\"}\n\n"
      "data: {\"p\":\"/b\",\"o\":\"append\",\"v\":\"y\"}\n\n"
      "data: {oops\n\n"                      // releases /a while the reply appends to /b
      "data: {\"v\":\"z\"}\n\n"              // so this one must name /b again
      "data: {\"v\":\"w\"}\n\n"              // and this one continues what the page last saw
      "data: {\"p\":\"/b\",\"v\":\"set\"}\n\n";  // names "p" itself: nothing added
  const std::string want =
      "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"x \"}\n\n"
      "data: {\"p\":\"/b\",\"o\":\"append\",\"v\":\"y\"}\n\n"
      "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EM\"}\n\n"
      "data: {oops\n\n"
      "data: {\"v\":\"z\",\"p\":\"/b\",\"o\":\"append\"}\n\n"
      "data: {\"v\":\"w\"}\n\n"
      "data: {\"p\":\"/b\",\"v\":\"set\"}\n\n";
  EXPECT_EQ(run(wire), want);
}

// A keep-alive may fall between the halves of a placeholder: what is held waits for the next
// event, so that the page gets the value and never the halves.
TEST_F(ChatgptStream, AKeepAliveReleasesNothingThatMayStillBeAPlaceholder) {
  const std::string wire =
      "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"x [EM\"}\n\n"
      ": keep-alive\n\n"
      "data: \n\n"
      "data: {\"v\":\"AIL_1] y\"}\n\n";
  const std::string want =
      "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"x \"}\n\n"
      ": keep-alive\n\n"
      "\n"  // an event of empty data, as the writer writes one
      "data: {\"v\":\"alice@example.com y\"}\n\n";
  EXPECT_EQ(run(wire), want);
}

// Sub-operations of a patch keep their members in the order the site wrote them.
TEST_F(ChatgptStream, PatchSubOperationsKeepTheirMemberOrder) {
  const std::string wire =
      "data: {\"p\":\"\",\"o\":\"patch\",\"v\":[{\"v\":\"[EMAIL_1]\",\"p\":\"/a\",\"o\":\"append\"},"
      "{\"v\":\"done\",\"p\":\"/s\",\"o\":\"replace\"}]}\n\n";
  const std::string want =
      "data: {\"p\":\"\",\"o\":\"patch\",\"v\":[{\"v\":\"alice@example.com\",\"p\":\"/a\",\"o\":\"append\"},"
      "{\"v\":\"done\",\"p\":\"/s\",\"o\":\"replace\"}]}\n\n";
  EXPECT_EQ(run(wire), want);
}

TEST_F(ChatgptStream, AnOperationWithoutPathGetsThePathThePageWouldLose) {
  // The event names "o" but takes its path from the reply's last one; the release of /a came in
  // between, so the page must be told the path.
  const std::string wire =
      "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EM\"}\n\n"
      "data: {\"p\":\"/b\",\"o\":\"replace\",\"v\":\"\"}\n\n"
      "data: {oops\n\n"
      "data: {\"o\":\"append\",\"v\":\"b\"}\n\n"
      "data: {\"o\":\"append\",\"v\":\"c\"}\n\n";
  const std::string want =
      "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"\"}\n\n"
      "data: {\"p\":\"/b\",\"o\":\"replace\",\"v\":\"\"}\n\n"
      "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EM\"}\n\n"
      "data: {oops\n\n"
      "data: {\"o\":\"append\",\"v\":\"b\",\"p\":\"/b\"}\n\n"
      "data: {\"o\":\"append\",\"v\":\"c\"}\n\n";
  EXPECT_EQ(run(wire), want);
}

TEST_F(ChatgptStream, OddEvents) {
  struct Case {
    std::string name, wire, want;
    std::uint64_t unknown;
  };
  const std::vector<Case> cases = {
      {"first event without an operation", "data: {\"v\":\"to [EMAIL_1]\"}\n\n",
       "data: {\"v\":\"to alice@example.com\"}\n\n", 1},
      {"operation that is a number", "data: {\"p\":\"/x\",\"o\":7,\"v\":\"[EMAIL_1]\"}\n\n",
       "data: {\"p\":\"/x\",\"o\":7,\"v\":\"alice@example.com\"}\n\n", 0},
      {"append of a number", "data: {\"p\":\"/x\",\"o\":\"append\",\"v\":3}\n\n",
       "data: {\"p\":\"/x\",\"o\":\"append\",\"v\":3}\n\n", 0},
      {"operation on a path never opened", "data: {\"p\":\"/nowhere/9\",\"o\":\"truncate\",\"v\":12}\n\n",
       "data: {\"p\":\"/nowhere/9\",\"o\":\"truncate\",\"v\":12}\n\n", 0},
      {"patch of a string", "data: {\"p\":\"\",\"o\":\"patch\",\"v\":\"[EMAIL_1]\"}\n\n",
       "data: {\"p\":\"\",\"o\":\"patch\",\"v\":\"alice@example.com\"}\n\n", 0},
      {"delta event whose data is no object", "event: delta\ndata: [1,\"[EMAIL_1]\"]\n\n",
       "event: delta\ndata: [1,\"alice@example.com\"]\n\n", 0},
      {"other JSON restored whole", "data: {\"type\":\"title_generation\",\"title\":\"[EMAIL_1]\"}\n\n",
       "data: {\"type\":\"title_generation\",\"title\":\"alice@example.com\"}\n\n", 0},
      {"comment and id lines kept", ": c\nid: 4\ndata: {\"type\":\"x\"}\n\n", ": c\nid: 4\ndata: {\"type\":\"x\"}\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyStream s = make();
    EXPECT_EQ(push_all(s, c.wire), c.want);
    EXPECT_EQ(s.unknown_events(), c.unknown);
  }
}

TEST_F(ChatgptStream, LearnsTheConversationIdOnce) {
  ReplyStream s = make();
  s.push("data: {\"conversation_id\":\"\",\"v\":{\"conversation_id\":\"nested\"}}\n\n");
  EXPECT_FALSE(s.conversation_id());  // the member exists, empty: the nested one is not looked at
  s.push("data: {\"v\":{\"conversation_id\":\"c-9\"}}\n\n");
  EXPECT_EQ(s.conversation_id(), "c-9");
  s.push("data: {\"conversation_id\":\"other\"}\n\n");
  EXPECT_EQ(s.conversation_id(), "c-9");
}

// An emoji cut between two deltas, each holding half of its surrogate pair as an escape: both are
// read and restored like any other, the halves passed on as the same escapes.
TEST_F(ChatgptStream, DeltasHoldingHalfASurrogatePair) {
  EXPECT_EQ(run("data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EMAIL_1] \\ud83d\"}\n\n"
                "data: {\"v\":\"\\ude00 [EMAIL_1]\"}\n\n"),
            "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"alice@example.com \\ud83d\"}\n\n"
            "data: {\"v\":\"\\ude00 alice@example.com\"}\n\n");
}

TEST_F(ChatgptStream, AnUnfinishedLastEventIsNotFinished) {
  ReplyStream s = make();
  std::string out = s.push("data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"hi [EM\"}\n\ndata: {\"v\":\"AIL_1]\"}");
  out += s.finish();
  // What was held goes out whole; the event the reply cut off stays cut off, unread.
  EXPECT_EQ(out,
            "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"hi \"}\n\n"
            "event: delta\ndata: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"[EM\"}\n\n"
            "data: {\"v\":\"AIL_1]\"}\n");
  EXPECT_EQ(s.unfinished_events(), 1u);

  // A last event that a blank line of a CR alone ended is finished: it is read and restored like
  // any other.
  ReplyStream cr = make();
  out = cr.push("data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"to [EMAIL_1]\"}\n\r");
  out += cr.finish();
  EXPECT_EQ(out, "data: {\"p\":\"/a\",\"o\":\"append\",\"v\":\"to alice@example.com\"}\n\n");
  EXPECT_EQ(cr.unfinished_events(), 0u);

  // An end-of-stream-only reply is unchanged.
  ReplyStream done = make();
  EXPECT_EQ(push_all(done, "data: [DONE]\n\n"), "data: [DONE]\n\n");
}

}  // namespace
