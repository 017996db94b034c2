#include "proxy/listen/connect_head.h"

#include <gtest/gtest.h>

namespace kelp_proxy::listen {
namespace {

TEST(ParseConnect, TakesTheTargetOfTheFirstLine) {
  struct Case {
    std::string_view head;
    std::optional<ConnectTarget> want;
  };
  const Case cases[] = {
      {"CONNECT claude.ai:443 HTTP/1.1\r\nHost: claude.ai:443\r\n\r\n", ConnectTarget{"claude.ai", 443}},
      {"connect claude.ai:443 HTTP/1.1\r\n\r\n", ConnectTarget{"claude.ai", 443}},
      {"CoNnEcT claude.ai HTTP/1.1\r\n\r\n", ConnectTarget{"claude.ai", 443}},  // no port: 443
      {"CONNECT claude.ai:8443 HTTP/1.1\r\n\r\n", ConnectTarget{"claude.ai", 8443}},
      {"CONNECT claude.ai:+8443 HTTP/1.1\r\n\r\n", ConnectTarget{"claude.ai", 8443}},
      {"CONNECT claude.ai:65536 HTTP/1.1\r\n\r\n", ConnectTarget{"claude.ai:65536", 443}},
      {"CONNECT claude.ai:https HTTP/1.1\r\n\r\n", ConnectTarget{"claude.ai:https", 443}},
      {"CONNECT claude.ai: HTTP/1.1\r\n\r\n", ConnectTarget{"claude.ai:", 443}},
      {"CONNECT a:b:443 HTTP/1.1\r\n\r\n", ConnectTarget{"a:b:443", 443}},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", ConnectTarget{"::1", 8443}},
      {"CONNECT [::1]:x HTTP/1.1\r\n\r\n", ConnectTarget{"::1", 443}},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", ConnectTarget{"::1", 443}},
      {"CONNECT [::1]]] HTTP/1.1\r\n\r\n", ConnectTarget{"::1", 443}},
      {"CONNECT \t claude.ai:443   extra words\r\n\r\n", ConnectTarget{"claude.ai", 443}},
      {"CONNECT", std::nullopt},
      {"CONNECT \r\nHost: claude.ai\r\n\r\n", std::nullopt},  // the target must be on the first line
      {"GET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECTS claude.ai:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_connect(c.head), c.want) << c.head;
}

TEST(FindHeaderEnd, IsJustPastTheFirstBlankLine) {
  EXPECT_EQ(find_header_end("a\r\n\r\nb\r\n\r\n"), 5u);
  EXPECT_EQ(find_header_end("\r\n\r"), std::nullopt);
  EXPECT_EQ(find_header_end("\n\n"), std::nullopt);
}

// Feeds `bytes` in pieces of `step`; the result once the reader has one.
std::optional<kelp::expected<Preface, HeadError>> feed(std::string_view bytes, std::size_t step) {
  HeadReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    if (auto done = reader.add(bytes.substr(at, step))) return done;
  return std::nullopt;
}

TEST(HeadReader, ReadsAHeadInAnyPiecesAndKeepsWhatFollows) {
  const std::string hello = std::string("\x16\x03\x01\x02\x00\x01", 6) + "client hello";
  const std::string head = "CONNECT claude.ai:443 HTTP/1.1\r\nHost: claude.ai:443\r\n\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kHeadRead}) {
    auto done = feed(head + hello, step);
    ASSERT_TRUE(done && *done) << step;
    EXPECT_EQ((*done)->target, (ConnectTarget{"claude.ai", 443}));
    // What the read that ended the head brought past the blank line (the start of the app's TLS
    // hello) is kept; the rest is still on the socket.
    const std::string all = head + hello;
    const std::size_t read_end = std::min(all.size(), ((head.size() - 1) / step + 1) * step);
    EXPECT_EQ((*done)->leftover, all.substr(head.size(), read_end - head.size())) << step;
  }
  auto whole = feed(head + hello, head.size() + hello.size());
  EXPECT_EQ((*whole)->leftover, hello);
}

TEST(HeadReader, GivesUpPastTheBoundAndOnBadBytes) {
  // 16,385 bytes without a blank line: refused, whatever the pieces.
  const std::string endless = "CONNECT claude.ai:443 HTTP/1.1\r\nX: " + std::string(kMaxHead, 'a');
  for (std::size_t step : {std::size_t{1}, kHeadRead}) {
    auto done = feed(endless.substr(0, kMaxHead + 1), step);
    ASSERT_TRUE(done && !*done) << step;
    EXPECT_EQ(done->error(), HeadError::too_large);
  }
  // Exactly the bound, then a read that brings the blank line and more: still a head.
  HeadReader reader;
  EXPECT_EQ(reader.add(endless.substr(0, kMaxHead)), std::nullopt);
  auto late = reader.add("b\r\n\r\n" + std::string(kHeadRead - 5, 'x'));
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->leftover.size(), kHeadRead - 5);

  auto bad = feed("CONNECT claude.ai:443 HTTP/1.1\r\nX: \xff\xfe\r\n\r\n", kHeadRead);
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error(), HeadError::not_utf8);
  // The app closing before the blank line.
  HeadReader closed;
  EXPECT_EQ(closed.add("CONNECT"), std::nullopt);
  auto gone = closed.add("");
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error(), HeadError::client_closed);
}

}  // namespace
}  // namespace kelp_proxy::listen
