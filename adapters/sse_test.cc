#include "adapters/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

namespace {

using kelp_adapters::sse::SseEvent;
using kelp_adapters::sse::SseParser;

std::vector<SseEvent> read_chunks(const std::vector<std::string_view>& chunks) {
  SseParser p;
  std::vector<SseEvent> out;
  for (std::string_view c : chunks) p.feed(c, out);
  if (auto e = p.finish()) out.push_back(std::move(*e));
  return out;
}

std::vector<SseEvent> read_all(std::string_view bytes) { return read_chunks({bytes}); }

SseEvent ev(std::optional<std::string> name, std::string data, std::vector<std::string> extra = {}) {
  return SseEvent{std::move(name), std::move(data), std::move(extra)};
}

TEST(Sse, ReadsLines) {
  struct Case {
    const char* what;
    std::string in;
    std::vector<SseEvent> want;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"plain", "data: a\n\n", {ev(none, "a")}},
      {"two data lines join with LF", "data: a\ndata: b\n\n", {ev(none, "a\nb")}},
      {"CR LF line ends", "event: x\r\ndata: a\r\n\r\n", {ev("x", "a")}},
      {"only the CR before the LF goes", "data: a\r\r\n\n", {ev(none, "a\r")}},
      {"a lone CR is no line end", "data: a\rb\n\n", {ev(none, "a\rb")}},
      {"one space removed, not two", "data:  a\ndata:b\n\n", {ev(none, " a\nb")}},
      {"empty data line still counts", "data:\ndata: x\n\n", {ev(none, "\nx")}},
      {"name without space", "event:ping\n\n", {ev("ping", "")}},
      {"empty name is a name", "event:\n\n", {ev("", "")}},
      {"later name wins", "event: a\nevent: b\ndata: 1\n\n", {ev("b", "1")}},
      {"comment kept", ": keep-alive\n\n", {ev(none, "", {": keep-alive"})}},
      {"fields without colon kept", "data\nevent\nid: 7\nretry: 5\nDATA: x\n\n",
       {ev(none, "", {"data", "event", "id: 7", "retry: 5", "DATA: x"})}},
      {"blank lines between events ignored", "\n\n\ndata: 1\n\n\n\ndata: 2\n\n", {ev(none, "1"), ev(none, "2")}},
      {"trailing CRs after a pending event end it, once", "data: b\n\r\r", {ev(none, "b")}},
      {"only CRs and nothing pending", "\r\r", {}},
      {"invalid UTF-8 becomes U+FFFD", "data: a\xff" "b\n\n", {ev(none, "a\xEF\xBF\xBD" "b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_all(c.in), c.want);
  }
}

// An event the upstream did not end with its blank line is not completed here: it is dropped, as
// a client reading the stream itself would drop it, and counted.
TEST(Sse, AnEventLeftOpenAtTheEndIsDroppedAndCounted) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t events;
    std::uint64_t unfinished;
  };
  const Case cases[] = {
      {"ended events only", "data: a\n\n", 1, 0},
      {"cut inside the last data line", "data: a\n\ndata: {\"type\":\"content_blo", 1, 1},
      {"cut before the blank line", "data: a\n\ndata: b\n", 1, 1},
      {"last line ended by CRs only", "data: b\r\r", 0, 1},
      {"a comment left open", ": keep", 0, 1},
      {"blank line ended by CR", "data: b\n\r", 1, 0},
      {"nothing", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SseParser p;
    std::vector<SseEvent> out = p.feed(c.in);
    if (auto e = p.finish()) out.push_back(std::move(*e));
    EXPECT_EQ(out.size(), c.events);
    EXPECT_EQ(p.unfinished(), c.unfinished);
  }
}

TEST(Sse, NoEventBeforeTheBlankLine) {
  SseParser p;
  EXPECT_TRUE(p.feed("data: {\"a\":1}").empty());
  EXPECT_TRUE(p.feed("\n").empty());
  auto got = p.feed("\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "{\"a\":1}");
  EXPECT_FALSE(p.finish());
}

TEST(Sse, WritesTheFixedForm) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"name, kept lines, data in that order", "data: x\nid: 1\nevent: e\n: c\n\n", "event: e\nid: 1\n: c\ndata: x\n\n"},
      {"two data lines", "data: a\ndata: b\n\n", "data: a\ndata: b\n\n"},
      {"named event with no data", "event:ping\n\n", "event: ping\ndata: \n\n"},
      {"comment only", ":hi\n\n", ":hi\n\n"},
      {"data ending in LF", "data: a\ndata:\n\n", "data: a\ndata: \n\n"},
      {"empty data, no name: no data line", "data:\n\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_all(c.in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to_bytes(), c.out);
    if (got[0].event || !got[0].data.empty() || !got[0].extra.empty()) {
      EXPECT_EQ(read_all(c.out), got) << "the written form reads back as the same event";
    }
  }
}

TEST(Sse, WithDataKeepsNameAndLines) {
  auto got = read_all("event: message_start\nid: 9\ndata: {\ndata:   \"a\" : [1, 2]\ndata: }\n\n");
  ASSERT_EQ(got.size(), 1u);
  boost::json::value v = {{"b", "x y"}, {"a", 1}};
  SseEvent e = kelp_adapters::with_data(got[0], v);
  EXPECT_EQ(e.to_bytes(), "event: message_start\nid: 9\ndata: {\"b\":\"x y\",\"a\":1}\n\n");
}

// Half of a surrogate pair, written as an escape, is valid JSON: it is read, and written back as
// the same escape; whole pairs and escaped backslashes are read as ever.
TEST(Sse, LoneSurrogateEscapesReadAndWrittenBack) {
  struct Case {
    const char* what;
    std::string data, written;
  };
  const Case cases[] = {
      {"high half", R"({"text":"a \ud83d"})", R"({"text":"a \ud83d"})"},
      {"low half, upper-case hex", R"({"text":"\uDE00 b"})", R"({"text":"\ude00 b"})"},
      {"in a member name too", R"({"\udfff":["\ud800\ud800"]})", R"({"\udfff":["\ud800\ud800"]})"},
      {"high half before a non-surrogate escape", R"({"t":"\ud83d\u0041"})", R"({"t":"\ud83dA"})"},
      {"a whole pair", R"({"t":"\ud83d\ude00 \\ud83d"})", "{\"t\":\"\xF0\x9F\x98\x80 \\\\ud83d\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = kelp_adapters::read_data(c.data);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(kelp_adapters::with_data(SseEvent{}, *v).data, c.written);
  }
  EXPECT_FALSE(kelp_adapters::read_data(R"({"t":"\ud83d)"));  // not JSON either way
}

// A number that no double holds would be written back as null, so such data is not read at all
// and its event goes on as it came; the largest doubles still read.
TEST(Sse, DataWithANumberNoDoubleHoldsIsNotRead) {
  for (const char* data : {"1E400", R"({"a":[1,-1e999]})", R"({"n":0E451,"t":"\ud83d"})"}) {
    SCOPED_TRACE(data);
    EXPECT_FALSE(kelp_adapters::read_data(data));
  }
  auto v = kelp_adapters::read_data(R"({"n":1.7976931348623157e308})");
  ASSERT_TRUE(v);
  EXPECT_EQ(kelp_adapters::with_data(SseEvent{}, *v).data, R"({"n":1.7976931348623157e308})");
}

// A stream in the providers' wire shapes, with CR LF and multi-byte text, so that cuts fall between
// CR and LF and inside UTF-8 characters.
const std::string kStream =
    ": OPENROUTER PROCESSING\r\n\r\n"
    "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\"}}\r\n\r\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"Grüße, 日本 😀 [EMAIL_1]\"}}\n\n"
    "id: 42\nretry: 3000\ndata: line one\ndata: line two\n\n"
    "event: ping\ndata: {\"type\": \"ping\"}\n\n"
    "data: \xC3\x28 broken\r\n\r\n"
    "data: [DONE]\n\n"
    "data: cut";

TEST(Sse, AnyChunkingGivesTheSameEvents) {
  const auto whole = read_all(kStream);
  ASSERT_EQ(whole.size(), 7u);
  EXPECT_EQ(whole[2].data.find("😀") != std::string::npos, true);

  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kStream.size(); ++i) bytes.push_back(std::string_view(kStream).substr(i, 1));
  EXPECT_EQ(read_chunks(bytes), whole) << "one byte at a time";

  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string_view s = kStream;
    ASSERT_EQ(read_chunks({s.substr(0, cut), s.substr(cut)}), whole);
  }

  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string_view> chunks;
    std::string_view s = kStream;
    while (!s.empty()) {
      const std::size_t n = std::min<std::size_t>(s.size(), rng() % 9);
      chunks.push_back(s.substr(0, n));  // empty chunks too
      s.remove_prefix(n);
    }
    ASSERT_EQ(read_chunks(chunks), whole) << "round " << round;
  }
}

TEST(Sse, WrittenEventsReadBackUnchanged) {
  std::string written;
  const auto whole = read_all(kStream);
  for (const SseEvent& e : whole) e.write(written);
  EXPECT_EQ(read_all(written), whole);
}

TEST(Sse, LongLineInSmallChunks) {
  std::string big = "data: ";
  big.append(1 << 20, 'x');
  big += "\n\n";
  SseParser p;
  std::vector<SseEvent> out;
  for (std::size_t i = 0; i < big.size(); i += 1024) p.feed(std::string_view(big).substr(i, 1024), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), std::size_t{1} << 20);
  EXPECT_FALSE(p.finish());
}

}  // namespace
