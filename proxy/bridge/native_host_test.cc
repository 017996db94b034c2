#include "proxy/bridge/native_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "proxy/bridge/native_host_exchange.h"
#include "testing/free_port.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "text/json.h"

namespace kelp_proxy::native_host {
namespace {

namespace bj = boost::json;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;
using kelp_testing::TempDir;

TEST(NativeHost, TheExtensionOriginSelectsTheRole) {
  struct Case {
    std::vector<std::string_view> args;
    bool host;
  } cases[] = {
      {{"/usr/bin/kelp", "chrome-extension://"}, true},
      {{"/usr/bin/kelp", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, true},
      {{"/usr/bin/kelp", "--parent-window=0", "chrome-extension://x/"}, true},
      {{"/usr/bin/kelp", "chrome-extension:/"}, false},
      {{"/usr/bin/kelp", "x chrome-extension://abc/"}, false},
      {{"/usr/bin/kelp", "CHROME-EXTENSION://abc/"}, false},
      {{"/usr/bin/kelp"}, false},
      {{"/usr/bin/kelp", "--hidden"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_launch(c.args), c.host) << (c.args.size() > 1 ? c.args[1] : "(none)");
}

TEST(NativeHost, ResponsesAreParsedAndDechunked) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::pair<std::uint16_t, std::string>> parsed;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", std::pair{std::uint16_t{200}, std::string("{}")}},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", std::pair{std::uint16_t{204}, std::string()}},
      {"chunked, any case", "HTTP/1.1 200 OK\r\nTRANSFER-encoding: Gzip, CHUNKED\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       std::pair{std::uint16_t{200}, std::string("{}")}},
      {"chunk extensions and hex in either case", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nA;x=1\r\n0123456789\r\nb \r\nabcdefghijk\r\n0\r\nTrailer: 1\r\n\r\n",
       std::pair{std::uint16_t{200}, std::string("0123456789abcdefghijk")}},
      {"chunked without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", std::nullopt},
      {"chunk shorter than announced", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}\r\n", std::nullopt},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", std::nullopt},
      {"chunk size over 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", std::nullopt},
      {"status with a plus", "HTTP/1.1 +503 x\r\n\r\n", std::pair{std::uint16_t{503}, std::string()}},
      {"status overflows", "HTTP/1.1 65536 x\r\n\r\n", std::nullopt},
      {"status not a number", "HTTP/1.1 OK 200\r\n\r\n", std::nullopt},
      {"no status", "HTTP/1.1\r\n\r\n", std::nullopt},
      {"head never ends", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", std::nullopt},
      {"too short", "HTT", std::nullopt},
      {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n{}", std::nullopt},
      {"garbage", std::string(100, '\0'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_response(c.bytes), c.parsed) << c.what;
}

TEST(NativeHost, SocketTablesTellWhoseListenerHasThePort) {
  // Port 8787 is 2253 in hex; our connection came from 40000 (9C40).
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string listener_mine = "   0: 0100007F:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n";
  const std::string listener_other = "   1: 00000000:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 2 1\n";
  const std::string listener_elsewhere = "   1: 0200A8C0:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 2 1\n";
  const std::string accepted_mine = "   2: 0100007F:2253 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";
  const std::string accepted_other = "   2: 0100007F:2253 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 3 1\n";
  const std::string v6_listener_other = "   0: 00000000000000000000000000000000:2253 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4 1\n";
  struct Case {
    const char* what;
    std::string tcp, tcp6;
    bool ours;
  } cases[] = {
      {"our listener", head + listener_mine, head, true},
      {"nobody listens", head, head, false},
      {"another user's listener", head + listener_other, head, false},
      {"ours beside another's", head + listener_mine + listener_other, head, false},
      {"another's on an address we did not call", head + listener_mine + listener_elsewhere, head, true},
      {"another's on IPv6 any", head + listener_mine, head + v6_listener_other, false},
      {"the accepting socket is ours", head + listener_other + accepted_mine, head, true},
      {"the accepting socket is another's", head + listener_mine + accepted_other, head, false},
      {"garbage lines", "x\n\n0: zz\n" + listener_mine, "\x01\x02", true},
  };
  for (const Case& c : cases) EXPECT_EQ(port_owned_by(c.tcp, c.tcp6, 8787, 40000, 1000), c.ours) << c.what;
}

TEST(NativeHost, TheKernelNamesTheOwnerOfTheAcceptingSocket) {
  kelp_testing::TestServer server([](const SeenRequest&) { return Reply::full(200, "{}"); });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(accepting_uid(server.port(), ntohs(a.sin_port)), ::geteuid());
  EXPECT_EQ(accepting_uid(server.port(), kelp_testing::free_port()), std::nullopt);  // no such connection
  ::close(fd);
}

// The reply text of `frames` put back together: whole, or the parts' data in order.
std::string reassembled(const std::vector<std::string>& frames) {
  if (frames.size() == 1) return frames[0];
  std::string text;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bj::object part = bj::parse(frames[i]).as_object();
    EXPECT_EQ(part.at("part").to_number<std::size_t>(), i);
    EXPECT_EQ(part.at("parts").to_number<std::size_t>(), frames.size());
    text += part.at("data").as_string();
  }
  return text;
}

// A reply whose compact text is `size` bytes, its result a string of `fill`.
bj::value reply_of_size(std::size_t size, std::string_view fill = "a") {
  bj::object o;
  o["id"] = 7;
  o["ok"] = true;
  o["result"] = "";
  const std::size_t base = kelp_text::json::write(o).size();
  std::string s;
  while (s.size() + base < size) s.append(fill);
  o["result"] = s;
  return o;
}

TEST(NativeHost, LongRepliesAreSentInPartsThatFitAFrame) {
  struct Case {
    const char* what;
    bj::value reply;
    std::size_t parts;
  } cases[] = {
      {"exactly 512 KiB", reply_of_size(kPartBytes), 1},
      {"one byte more", reply_of_size(kPartBytes + 1), 2},
      {"three and a half times", reply_of_size(kPartBytes * 7 / 2), 4},
      // Every quote is escaped once in the reply and twice more in a part: each part holds less.
      {"quotes", reply_of_size(kPartBytes * 2, "\""), 0},
      {"control characters", reply_of_size(kPartBytes * 2, "\x01"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> frames = native_host::frames(c.reply);
    if (c.parts) {
      EXPECT_EQ(frames.size(), c.parts);
    }
    for (const std::string& f : frames) EXPECT_LE(f.size(), kMaxOutboundFrame);
    EXPECT_EQ(reassembled(frames), kelp_text::json::write(c.reply));
    if (frames.size() > 1) {
      EXPECT_EQ(bj::parse(frames[0]).as_object().at("id"), 7);
    }
  }
}

TEST(NativeHost, PartsAreNeverCutInsideACharacter) {
  // "é" (2 bytes) placed across the 512 KiB mark.
  bj::value r = reply_of_size(kPartBytes + 100);
  std::string s(r.as_object().at("result").as_string());
  const std::string text = kelp_text::json::write(r);
  const std::size_t start = text.find(R"("result":")") + 10;  // where `s` begins in the reply text
  const std::size_t at = kPartBytes - 1 - start;              // the é takes bytes 524,287 and 524,288
  s.replace(at, 2, "\xc3\xa9");
  r.as_object()["result"] = s;
  const std::vector<std::string> frames = native_host::frames(r);
  ASSERT_EQ(frames.size(), 2u);
  const std::string first(bj::parse(frames[0]).as_object().at("data").as_string());
  EXPECT_EQ(first.size(), kPartBytes - 1);
  EXPECT_EQ(reassembled(frames), kelp_text::json::write(r));
}

// Whatever bytes arrive, from the extension or from a server, the host answers and goes on.
TEST(NativeHost, RandomBytesNeverBreakTheHost) {
  std::mt19937 random(35);
  const std::string pieces[] = {"{", "}", "[", "]", "\"id\"", "\"op\"", "\"payload\"", ":", ",", "\"ping\"", "null",
                                "7", "\"\\u0000\"", "\xff", "\r\n", "HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n",
                                "\r\n\r\n", "0\r\n", "ffffffffffffffff\r\n", ";", " "};
  const Target nowhere = Target::from_paths({"/nonexistent/config", "/nonexistent/data", "/nonexistent/policy.yaml"});
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    const int n = static_cast<int>(random() % 12);
    for (int k = 0; k < n; ++k) bytes += pieces[random() % std::size(pieces)];
    const bj::value reply = handle(nowhere, bytes);
    const bj::object& o = reply.as_object();
    ASSERT_EQ(o.begin()->key(), "id") << bytes;
    ASSERT_TRUE(o.at("ok").is_bool()) << bytes;
    if (auto parsed = parse_response(bytes)) {
      ASSERT_LE(parsed->second.size(), bytes.size());
    }
    (void)dechunk(bytes);
  }
}

class HostTest : public ::testing::Test {
 protected:
  kelp_config::Paths paths() const { return {dir_ / "config", dir_ / "data", dir_ / "policy.yaml"}; }
  void use_port(std::uint16_t port) {
    std::filesystem::create_directories(dir_ / "config");
    kelp_testing::write_file(dir_ / "config" / "config.yaml", "proxy:\n  port: " + std::to_string(port) + "\n");
  }
  bj::value ask(std::string_view message) { return handle(Target::from_paths(paths()), message); }
  std::string ask_text(std::string_view message) { return kelp_text::json::write(ask(message)); }

  TempDir dir_;
};

TEST_F(HostTest, MessagesThatNeedNoAppAreAnsweredAtOnce) {
  struct Case {
    std::string message;
    std::string reply;
  } cases[] = {
      {"{", R"({"id":null,"ok":false,"error":"bad_message"})"},
      {"", R"({"id":null,"ok":false,"error":"bad_message"})"},
      {"[1,2]", R"({"id":null,"ok":false,"error":"unknown_op"})"},
      {R"("ping")", R"({"id":null,"ok":false,"error":"unknown_op"})"},
      {R"({"id":7,"op":"ping"})", R"({"id":7,"ok":true,"result":{"host":"0.1.34"}})"},
      {R"({"op":"ping"})", R"({"id":null,"ok":true,"result":{"host":"0.1.34"}})"},
      {R"({"id":{"a":[1]},"op":"Ping"})", R"({"id":{"a":[1]},"ok":false,"error":"unknown_op"})"},
      {R"({"id":"x","op":7})", R"({"id":"x","ok":false,"error":"unknown_op"})"},
      {R"({"id":null,"op":""})", R"({"id":null,"ok":false,"error":"unknown_op"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask_text(c.message), c.reply) << c.message;
}

TEST_F(HostTest, EndpointOperationsReachTheAppWithTheToken) {
  std::vector<SeenRequest> seen;
  kelp_testing::TestServer server([&](const SeenRequest& r) {
    seen.push_back(r);
    return Reply::full(200, R"({"running":true})", {{"Content-Type", "application/json"}});
  });
  use_port(server.port());
  EXPECT_EQ(ask_text(R"({"id":1,"op":"status"})"), R"({"id":1,"ok":true,"result":{"running":true}})");
  EXPECT_EQ(ask_text(R"({"id":2,"op":"status","payload":{"extension":"1.4.2"}})"),
            R"({"id":2,"ok":true,"result":{"running":true}})");
  EXPECT_EQ(ask_text(R"({"id":3,"op":"request"})"), R"({"id":3,"ok":true,"result":{"running":true}})");
  EXPECT_EQ(ask_text(R"({"id":4,"op":"page_data","payload":[1, 2]})"), R"({"id":4,"ok":true,"result":{"running":true}})");
  ASSERT_EQ(seen.size(), 4u);
  const std::string token = kelp_testing::read_file(dir_ / "data" / "admin.token");
  ASSERT_EQ(token.size(), 64u);  // the host made it: the app never ran here
  struct Want {
    std::string method, target, body, length;
  } want[] = {
      {"GET", "/_kelp/web/status", "", "0"},
      {"POST", "/_kelp/web/status", R"({"extension":"1.4.2"})", "21"},
      {"POST", "/_kelp/web/request", "null", "4"},
      {"POST", "/_kelp/web/page-data", "[1,2]", "5"},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].target, want[i].target);
    EXPECT_EQ(seen[i].body, want[i].body);
    EXPECT_EQ(seen[i].header("content-length"), want[i].length);
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    EXPECT_EQ(seen[i].header("authorization"), "Bearer " + token);
    EXPECT_EQ(seen[i].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[i].header("connection"), "close");
    EXPECT_FALSE(seen[i].has_header("origin"));
  }
}

TEST_F(HostTest, TheAppsAnswersBecomeErrorCodes) {
  struct Case {
    const char* what;
    Reply reply;
    std::string error;  // empty: ok
  } cases[] = {
      {"401", Reply::full(401, R"({"error":"x"})"), "unauthorized"},
      {"503", Reply::full(503, R"({"error":"Kelp has no admin token."})"), "http_503"},
      {"403", Reply::full(403, ""), "http_403"},
      {"200 but not JSON", Reply::full(200, "<html>"), "bad_reply"},
      {"chunked", std::move(Reply::chunked(200).chunk(R"({"a")").chunk(":1}").end_chunks()), ""},
      {"chunked without its last chunk", std::move(Reply::chunked(200).chunk("{}").close()), "not_running"},
      {"garbage", std::move(Reply{}.send("\x16\x03\x01 garbage").close()), "not_running"},
      {"closed at once", std::move(Reply{}.close()), "not_running"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelp_testing::TestServer server([&](const SeenRequest&) { return c.reply; });
    use_port(server.port());
    const bj::object r = ask(R"({"id":5,"op":"response","payload":{}})").as_object();
    if (c.error.empty()) {
      EXPECT_EQ(r.at("ok"), true) << bj::serialize(r);
    } else {
      EXPECT_EQ(r.at("error"), c.error.c_str()) << bj::serialize(r);
    }
  }
}

TEST_F(HostTest, NothingListeningIsNotRunningAndNoTokenIsNoToken) {
  use_port(kelp_testing::free_port());
  EXPECT_EQ(ask_text(R"({"id":1,"op":"observe","payload":{}})"), R"({"id":1,"ok":false,"error":"not_running"})");
  std::filesystem::remove(dir_ / "data" / "admin.token");
  std::filesystem::create_directories(dir_ / "data" / "admin.token");
  EXPECT_EQ(ask_text(R"({"id":2,"op":"document","payload":{}})"), R"({"id":2,"ok":false,"error":"no_token"})");
}

TEST_F(HostTest, OpenFindsARunningApp) {
  kelp_testing::TestServer server([](const SeenRequest&) { return Reply::full(200, "{}"); });
  use_port(server.port());
  EXPECT_EQ(ask_text(R"({"id":1,"op":"open"})"), R"({"id":1,"ok":true,"result":{"started":false}})");
}

TEST_F(HostTest, ThePortComesFromTheConfigurationAsItIsNow) {
  use_port(9100);
  EXPECT_EQ(Target::from_paths(paths()).port(), 9100);
  kelp_testing::write_file(dir_ / "config" / "config.yaml", "proxy: [broken\n");
  EXPECT_EQ(Target::from_paths(paths()).port(), kDefaultPort);
}

TEST_F(HostTest, AKeptPortIsLoadedAgainWhenAFileChanges) {
  use_port(9100);
  const Target target = Target::from_paths(paths());
  EXPECT_EQ(target.port(), 9100);
  EXPECT_FALSE(target.loaded);  // files this fresh may still change unseen
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(target.port(), 9100);
  ASSERT_TRUE(target.loaded);
  use_port(9200);  // the same size, in place
  EXPECT_EQ(target.port(), 9200);
  // A policy file appearing counts as a change as well: its lock decides the port now.
  kelp_testing::write_file(dir_ / "policy.yaml", "lock:\n  proxy.port: 9300\n");
  EXPECT_EQ(target.port(), 9300);
}

// The message loop over pipes: what the browser writes and what it reads back.
struct Loop {
  std::string output;
  std::optional<std::string> error;  // none: the loop ended normally
};

std::string frame(std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string f(4, '\0');
  std::memcpy(f.data(), &n, 4);
  return f + std::string(text);
}

Loop run_loop(const kelp_config::Paths& paths, std::string input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t w = ::write(in[1], rest.data(), rest.size());
      if (w <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    ::close(in[1]);
  });
  Loop loop;
  std::thread reader([&] {
    char buf[65536];
    ssize_t r;
    while ((r = ::read(out[0], buf, sizeof buf)) > 0) loop.output.append(buf, static_cast<std::size_t>(r));
  });
  auto done = run(paths, in[0], out[1]);
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  if (!done) loop.error = done.error();
  return loop;
}

TEST_F(HostTest, TheLoopFramesRepliesAndEndsOnlyAtAFrameBoundary) {
  const std::string ping = frame(R"({"id":1,"op":"ping"})");
  const std::string pong = frame(R"({"id":1,"ok":true,"result":{"host":"0.1.34"}})");
  std::string too_large(4, '\0');
  const std::uint32_t over = kMaxMessage + 1;
  std::memcpy(too_large.data(), &over, 4);
  struct Case {
    const char* what;
    std::string input;
    std::string output;
    std::optional<std::string> error;
  } cases[] = {
      {"nothing", "", "", std::nullopt},
      {"inside the length", std::string("\x05\x00", 2), "", std::nullopt},
      {"two messages", ping + ping, pong + pong, std::nullopt},
      {"an empty message", frame(""), frame(R"({"id":null,"ok":false,"error":"bad_message"})"), std::nullopt},
      {"a message cut short", ping + frame("0123456789").substr(0, 9), pong, "the input ended inside a message (5 of 10 bytes)"},
      {"one byte over 64 MiB", ping + too_large, pong, "message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Loop l = run_loop(paths(), c.input);
    EXPECT_EQ(l.output, c.output);
    EXPECT_EQ(l.error, c.error);
  }
}

TEST_F(HostTest, AMessageOfExactly64MiBIsRead) {
  std::string message(kMaxMessage, ' ');
  const std::string text = R"({"id":9,"op":"ping"})";
  message.replace(0, text.size(), text);
  const Loop l = run_loop(paths(), frame(message));
  EXPECT_FALSE(l.error) << *l.error;
  EXPECT_EQ(l.output, frame(R"({"id":9,"ok":true,"result":{"host":"0.1.34"}})"));
}

}  // namespace
}  // namespace kelp_proxy::native_host
