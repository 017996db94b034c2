#include "proxy/listen/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "testing/temp_dir.h"
#include "text/base64.h"
#include "text/json.h"

namespace kelp_proxy::capture {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using kelp_testing::read_file;
using kelp_testing::TempDir;

const Headers kNone;

std::vector<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

bj::object json_of(const fs::path& file) { return bj::parse(read_file(file)).as_object(); }

// The capture files (not the manifest) of a folder, in name order.
std::vector<std::string> captures_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& n : names_in(dir))
    if (n != "manifest.json") out.push_back(n);
  return out;
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

void post(const fs::path& data, std::uint16_t status = 200, std::string_view request = "{}",
          std::string_view response = "{}") {
  write_exchange(data, {.host = "claude.ai",
                        .method = "POST",
                        .path = "/api/x?secret=1",
                        .request_headers = kNone,
                        .response_headers = kNone,
                        .request = request,
                        .response = response,
                        .status = status});
}

struct CaptureTest : ::testing::Test {
  TempDir dir;
  fs::path captures = dir / "captures";
  void TearDown() override { end_launch(dir.path()); }
};

TEST(CaptureNames, NameSlugKeepsAsciiLettersAndDigitsOfTheFirstSixteenCharacters) {
  struct Case {
    std::string_view name, want;
  } const cases[] = {
      {"Claude Desktop 2", "claudedesktop2"},
      {"chatgpt", "chatgpt"},
      {"!!! ???", "app"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "app"},            // only non-ASCII letters
      {"________________Claude", "app"},              // letters after the 16th character
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9x",
       "x"},  // characters, not bytes, count towards the 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::name_slug(c.name), c.want);
  }
}

TEST(CaptureNames, StampIsUtcToTheSecond) {
  EXPECT_EQ(detail::stamp(0), "19700101T000000");
  EXPECT_EQ(detail::stamp(-5), "19700101T000000");
  EXPECT_EQ(detail::stamp(1741357501), "20250307T142501");
  EXPECT_EQ(detail::stamp(951782400), "20000229T000000");  // a leap day
}

TEST(CaptureNames, SiteWordOfEachHostKind) {
  struct Case {
    std::string_view host, want;
  } const cases[] = {
      {"claude.ai", "claude"},         {"Claude.AI.", "claude"},          {"claude.ai:443", "claude"},
      {"a.claude.ai", "claude"},       {"assets.claude.ai", "assets"},    {"api.anthropic.com", "anthropic"},
      {"anthropic.com", "anthropic"},  {"x.anthropic.com", "anthropic"},  {"chatgpt.com", "chatgpt"},
      {"ab.chatgpt.com", "chatgpt"},   {"api.openai.com", "openai"},      {"openai.com", "openai"},
      {"xclaude.ai", "xclaude.ai"},    {"Example.COM:8443", "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(detail::site_word(c.host), c.want);
  }
}

TEST(CaptureNames, FileNameAndSlug) {
  const std::regex stamp_re("^\\d{4}-\\d{8}T\\d{6}-(.*)$");
  struct Case {
    std::uint64_t seq;
    std::string_view host, method;
    std::uint16_t status;
    std::string_view path, want_tail, want_seq;
  } const cases[] = {
      {3, "claude.ai", "POST", 200, "/api/organizations/o/chat_conversations/c/completion?x=/y", "POST-claude-200-completion.json", "0003"},
      {1, "claude.ai", "post", 200, "/a/", "POST-claude-200-req.json", "0001"},
      {12345, "Example.com:81", "GET", 404, "/f.txt", "GET-example_com-404-f_txt.json", "12345"},
      {2, "claude.ai", "GET", 200, "/\xC3\xA9t\xC3\xA9", "GET-claude-200-_t_.json", "0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string name = detail::file_name(c.seq, c.host, c.method, c.status, c.path);
    EXPECT_TRUE(name.starts_with(std::string(c.want_seq) + "-")) << name;
    EXPECT_TRUE(name.ends_with(c.want_tail)) << name;
  }
  EXPECT_EQ(detail::slug(std::string(60, 'a')), std::string(40, 'a'));
  EXPECT_EQ(detail::slug("../../etc/passwd"), "passwd");
  EXPECT_EQ(detail::slug("a b\"c\r\n"), "a_b_c__");
  EXPECT_EQ(detail::slug(""), "req");
}

TEST(CaptureBodies, TextOrBase64) {
  struct Case {
    std::string_view name;
    std::string body;
    bool text;
  } const cases[] = {
      {"empty", "", true},
      {"tabs and line ends", "a\tb\r\nc \xC3\xA9", true},
      {"NUL", std::string("a\0b", 3), false},
      {"escape", "a\x1b[0m", false},
      {"DEL", "a\x7f", false},
      {"C1 control", "a\xC2\x85", false},
      {"invalid UTF-8", "a\xC3", false},
  };
  // Long bodies are tested eight bytes at a time: a control at either end of such a word, or a C1
  // control split across two, is still found, and plain bytes beside them are still text.
  std::vector<Case> placed(std::begin(cases), std::end(cases));
  for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 39u}) {
    const auto in_text = [&](std::string_view what) {
      std::string body(40, 'a');
      return body.replace(at, std::min(what.size(), body.size() - at), what);
    };
    placed.push_back({"NUL in a long body", in_text(std::string_view("\0", 1)), false});
    placed.push_back({"DEL in a long body", in_text("\x7f"), false});
    placed.push_back({"line end in a long body", in_text("\n"), true});
    placed.push_back({"C1 control in a long body", in_text("\xC2\x85"), false});
    placed.push_back({"letter after 0xC2 in a long body", in_text("\xC2\xA9"), true});
  }
  for (const Case& c : placed) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.body.size()));
    const bj::object o = body_json(c.body);
    ASSERT_EQ(o.size(), 1u);
    if (c.text) {
      EXPECT_EQ(o.at("text").as_string(), c.body);
    } else {
      EXPECT_EQ(kelp_text::base64::decode(o.at("base64").as_string()).value(), c.body);
    }
    // Bytes handed over in a JSON string are judged and kept the same way.
    EXPECT_EQ(body_json(bj::string(c.body)), o);
  }
  // Either form keeps only the first kBodyLimit bytes, a character cut there making it base64.
  std::string cut(kBodyLimit - 1, 'a');
  cut += "\xC3\xA9";
  EXPECT_EQ(body_json(bj::string(cut)), body_json(cut));
  EXPECT_EQ(body_json(bj::string(cut)).at("base64").as_string().size(), (kBodyLimit + 2) / 3 * 4);
}

TEST(CaptureHeaders, CredentialsAndUnprintableValuesAreLeftOut) {
  const Headers in = {{"Accept", "a"},         {"Cookie", "s=1"},       {"authorization", "Bearer k"},
                      {"x-api-key", "sk"},     {"Set-Cookie", "t=2"},   {"proxy-authorization", "p"},
                      {"x-odd", "caf\xC3\xA9"}, {"x-odd", "plain\tok"}, {"accept", "b"},
                      {"bad\xff name", "v"},  {"", "v"},                {"with space", "v"}};
  const bj::object o = headers_json(in);
  EXPECT_EQ(kelp_text::json::write(o), R"({"accept":"a, b","x-odd":"plain\tok"})");
}

TEST_F(CaptureTest, LaunchNumbersItsFilesAndCountsThemInItsManifest) {
  const auto id = begin_named_launch(dir.path(), "Claude Desktop 2");
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("^claudedesktop2-\\d{8}T\\d{6}-[0-9a-f]{4}$"))) << *id;
  EXPECT_EQ(read_file(captures / "current"), *id);
  ASSERT_EQ(current_dir(dir.path()), captures / *id);

  post(dir.path(), 200);
  post(dir.path(), 500);
  write_error(dir.path(), "claude.ai", "GET", "/x?q", 429, {{"retry-after", "3"}}, "slow down");
  const auto files = captures_in(captures / *id);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].starts_with("0001-"));
  EXPECT_TRUE(files[1].starts_with("0002-") && files[1].ends_with("-500-x.json"));
  const bj::object manifest = json_of(captures / *id / "manifest.json");
  EXPECT_EQ(manifest.at("id").as_string(), *id);
  EXPECT_EQ(manifest.at("through_kelp"), true);
  EXPECT_EQ(manifest.at("exchanges").to_number<int>(), 3);
  EXPECT_EQ(manifest.at("errors").to_number<int>(), 2);  // the 500 exchange and the 429 error
  EXPECT_TRUE(manifest.contains("updated"));

  const bj::object exchange = json_of(captures / *id / files[1]);
  std::vector<std::string> keys;
  for (auto& m : exchange) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "method", "path", "status", "headers", "response_headers",
                                            "request", "response"}));
  EXPECT_EQ(exchange.at("path").as_string(), "/api/x");  // the query is never stored
  const bj::object error = json_of(captures / *id / files[2]);
  EXPECT_EQ(error.at("kind").as_string(), "error");
  EXPECT_FALSE(error.contains("request"));
  EXPECT_FALSE(error.contains("headers"));
  EXPECT_EQ(error.at("response").at("text").as_string(), "slow down");
}

TEST_F(CaptureTest, AfterARestartNumberingGoesOnFromTheManifest) {
  const std::string id = "claude-20250307T142501-3fa9";
  fs::create_directories(captures / id);
  write_text(captures / id / "manifest.json", R"({"id":"claude-20250307T142501-3fa9","exchanges":7,"errors":0})");
  write_text(captures / "current", "  " + id + "\n");  // whoever reads it trims it
  post(dir.path());
  const auto files = captures_in(captures / id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("0008-")) << files[0];
  EXPECT_EQ(json_of(captures / id / "manifest.json").at("exchanges").to_number<int>(), 8);
}

TEST_F(CaptureTest, UnscopedFilesWithoutALaunch) {
  ASSERT_TRUE(begin_named_launch(dir.path(), "claude"));
  post(dir.path());
  post(dir.path());
  end_launch(dir.path());
  post(dir.path());  // goes on where the launch stopped
  auto files = captures_in(captures / "unscoped");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("0003-")) << files[0];
  EXPECT_FALSE(fs::exists(captures / "unscoped" / "manifest.json"));

  // "current" removed from outside while a launch is current: unscoped starts again at 1
  TempDir other;
  ASSERT_TRUE(begin_named_launch(other.path(), "chatgpt"));
  post(other.path());
  fs::remove(other / "captures" / "current");
  post(other.path());
  files = captures_in(other / "captures" / "unscoped");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("0001-")) << files[0];
  end_launch(other.path());
}

TEST_F(CaptureTest, BodiesOverEightMebibytesAreCut) {
  const std::string eight(kBodyLimit, 'a');
  const std::string nine(9 * 1'048'576, 'b');
  std::string cut_in_char(kBodyLimit - 1, 'c');
  cut_in_char += "\xC3\xA9";
  post(dir.path(), 200, eight, "ok");
  post(dir.path(), 200, "hi", nine);
  post(dir.path(), 200, cut_in_char, "ok");
  const auto files = captures_in(captures / "unscoped");
  ASSERT_EQ(files.size(), 3u);
  const bj::object whole = json_of(captures / "unscoped" / files[0]);
  EXPECT_FALSE(whole.contains("truncated"));
  EXPECT_EQ(whole.at("request").at("text").as_string().size(), kBodyLimit);
  const bj::object cut = json_of(captures / "unscoped" / files[1]);
  EXPECT_EQ(cut.at("truncated"), true);
  EXPECT_EQ(cut.at("response").at("text").as_string(), std::string(kBodyLimit, 'b'));
  const bj::object split = json_of(captures / "unscoped" / files[2]);
  EXPECT_EQ(split.at("truncated"), true);
  EXPECT_TRUE(split.at("request").as_object().contains("base64"));
}

TEST_F(CaptureTest, UpstreamBodiesOnlyWhenTheyDiffer) {
  const Headers req = {{"cookie", "session=1"}, {"authorization", "Bearer x"}, {"x-api-key", "k"}, {"accept", "*/*"}};
  const Headers resp = {{"set-cookie", "a=1"}, {"content-type", "text/plain"}};
  write_exchange(dir.path(), {.host = "claude.ai", .method = "POST", .path = "/c", .request_headers = req,
                              .response_headers = resp, .request = "mail a@b.c", .response = "hi a@b.c",
                              .upstream_request = "mail [EMAIL_1]", .upstream_response = "hi [EMAIL_1]",
                              .status = 200});
  write_exchange(dir.path(), {.host = "claude.ai", .method = "POST", .path = "/c", .request_headers = req,
                              .response_headers = resp, .request = "same", .response = "same",
                              .upstream_request = "same", .upstream_response = std::nullopt, .status = 200});
  const auto files = captures_in(captures / "unscoped");
  ASSERT_EQ(files.size(), 2u);
  const std::string first = read_file(captures / "unscoped" / files[0]);
  for (std::string_view secret : {"session=1", "Bearer", "\"k\"", "a=1", "cookie", "x-api-key"})
    EXPECT_EQ(first.find(secret), std::string::npos) << secret;
  const bj::object a = json_of(captures / "unscoped" / files[0]);
  EXPECT_EQ(a.at("upstream_request").at("text").as_string(), "mail [EMAIL_1]");
  EXPECT_EQ(a.at("upstream_response").at("text").as_string(), "hi [EMAIL_1]");
  const bj::object b = json_of(captures / "unscoped" / files[1]);
  EXPECT_FALSE(b.contains("upstream_request"));
  EXPECT_FALSE(b.contains("upstream_response"));
}

TEST_F(CaptureTest, CapturesArePrivateAndNeverFollowALink) {
  ASSERT_TRUE(begin_named_launch(dir.path(), "claude"));
  post(dir.path());
  const fs::path folder = *current_dir(dir.path());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto files = captures_in(folder);
  ASSERT_EQ(::stat((folder / files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "current" naming something that is no launch id is no launch: nothing lands outside
  write_text(captures / "current", "../../outside");
  EXPECT_FALSE(current_dir(dir.path()));
  post(dir.path());
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside"));
  EXPECT_EQ(captures_in(captures / "unscoped").size(), 1u);
}

// A capture takes its name only once it is whole, and a link planted at that name is replaced,
// never written through.
TEST_F(CaptureTest, AFileTakesItsNameWholeAndReplacesALinkThere) {
  const fs::path folder = captures / ("browser-" + detail::stamp().substr(0, 8));
  ASSERT_TRUE(fs::create_directories(folder));
  const fs::path outside = dir / "outside.txt";
  write_text(outside, "keep");
  // The first file's name holds the second it is written in: links for this second and the next two.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int s = 0; s < 3; ++s)
    fs::create_symlink(outside, folder / ("0001-" + detail::stamp(now + s) + "-POST-claude-200-c.json"));
  write_value(dir.path(), "claude.ai", "POST", 200, "/c", bj::value{{"a", 1}});
  EXPECT_EQ(read_file(outside), "keep");
  std::size_t regular = 0;
  for (const auto& name : names_in(folder)) {
    EXPECT_FALSE(name.starts_with(".")) << name;  // no temporary file left behind
    const fs::path p = folder / name;
    if (name == "manifest.json" || !fs::is_regular_file(fs::symlink_status(p))) continue;
    ++regular;
    EXPECT_TRUE(name.starts_with("0001-")) << name;
    EXPECT_EQ(read_file(p), "{\n  \"a\": 1\n}");
  }
  EXPECT_EQ(regular, 1u);
}

TEST_F(CaptureTest, FailuresLoseOnlyTheFile) {
  // a manifest that is not JSON is left alone and numbering starts at 1
  const std::string id = "claude-20250307T142501-0000";
  fs::create_directories(captures / id);
  write_text(captures / id / "manifest.json", "not json");
  write_text(captures / "current", id);
  post(dir.path());
  EXPECT_EQ(read_file(captures / id / "manifest.json"), "not json");
  ASSERT_EQ(captures_in(captures / id).size(), 1u);
  EXPECT_TRUE(captures_in(captures / id)[0].starts_with("0001-"));

  // a capture folder that cannot be written: nothing, and no failure
  TempDir blocked;
  write_text(blocked / "captures", "a file in the way");
  post(blocked.path());
  EXPECT_FALSE(begin_named_launch(blocked.path(), "claude"));
  write_value(blocked.path(), "claude.ai", "POST", 200, "/x", bj::object{});
  EXPECT_EQ(read_file(blocked / "captures"), "a file in the way");
}

TEST_F(CaptureTest, BrowserRecordsGoToTodaysFolder) {
  write_value(dir.path(), "claude.ai", "POST", 200, "/c", bj::value{{"a", 1}});
  write_value(dir.path(), "chatgpt.com", "POST", 403, "/d", bj::value{{"b", 2}});
  const std::string folder = "browser-" + detail::stamp().substr(0, 8);
  const auto files = captures_in(captures / folder);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].starts_with("0001-") && files[0].ends_with("-POST-claude-200-c.json"));
  EXPECT_TRUE(files[1].starts_with("0002-") && files[1].ends_with("-POST-chatgpt-403-d.json"));
  EXPECT_EQ(read_file(captures / folder / files[0]), "{\n  \"a\": 1\n}");
  const bj::object manifest = json_of(captures / folder / "manifest.json");
  EXPECT_EQ(manifest.at("source").as_string(), "browser extension");
  EXPECT_EQ(manifest.at("exchanges").to_number<int>(), 2);
  EXPECT_EQ(manifest.at("errors").to_number<int>(), 1);
}

TEST_F(CaptureTest, PruningSparesTheCurrentLaunchAndTodayAsLongAsItCan) {
  auto fill = [](const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    write_text(p, std::string(n, 'x'));
  };
  const std::string today = "browser-" + detail::stamp().substr(0, 8);
  fill(captures / "chatgpt-20240101T000000-0000" / "a.json", 100);
  fill(captures / "claude-20240101T000000-0000" / "a.json", 100);
  fill(captures / "claude-20240102T000000-0000" / "a.json", 100);
  fill(captures / "unscoped" / "old.json", 50);
  fill(captures / "unscoped" / "new.json", 50);
  fs::last_write_time(captures / "unscoped" / "old.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  fill(captures / "browser-20240101" / "a.json", 100);
  fill(captures / today / "old.json", 100);
  fill(captures / today / "new.json", 100);
  fs::last_write_time(captures / today / "old.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_text(captures / "current", "chatgpt-20240101T000000-0000");

  detail::prune_to(captures, false, 160);
  // chatgpt's folder is current; claude's go oldest first, then the oldest loose file
  EXPECT_EQ(names_in(captures),
            (std::vector<std::string>{"browser-20240101", today, "chatgpt-20240101T000000-0000", "current",
                                      "unscoped"}));
  EXPECT_EQ(names_in(captures / "unscoped"), std::vector<std::string>{"new.json"});

  // older days go first; today's folder stays, but its oldest files go when it alone is too much
  detail::prune_to(captures, true, 160);
  EXPECT_FALSE(fs::exists(captures / "browser-20240101"));
  EXPECT_EQ(names_in(captures / today), std::vector<std::string>{"new.json"});
}

// After a write only what this process wrote is counted until the next listing, which comes when
// that count would pass the limit or a second after the last one.
TEST_F(CaptureTest, AWriteListsTheSideOnlyWhenItsCountPassesTheLimitOrIsASecondOld) {
  constexpr std::uint64_t kMiB = 1 << 20, kLimit = 4 * kMiB;
  auto fill = [](const fs::path& p, std::uint64_t n) {  // sparse: sizes without the disk
    fs::create_directories(p.parent_path());
    write_text(p, "");
    fs::resize_file(p, n);
  };
  write_text(captures / "current", "claude-20240103T000000-0000");
  fill(captures / "claude-20240101T000000-0000" / "a.json", 3 * kMiB);
  detail::prune_after_write(captures, false, 0, kLimit);  // listed: 3 MiB, within the limit
  EXPECT_TRUE(fs::exists(captures / "claude-20240101T000000-0000"));

  // A write that takes the count past the limit lists the side and prunes it.
  fill(captures / "claude-20240103T000000-0000" / "b.json", 2 * kMiB);
  detail::prune_after_write(captures, false, 2 * kMiB, kLimit);
  EXPECT_FALSE(fs::exists(captures / "claude-20240101T000000-0000"));

  // A folder that appears by other hands is not seen by a write within the second...
  fill(captures / "claude-20240102T000000-0000" / "c.json", 3 * kMiB);
  detail::prune_after_write(captures, false, 1000, kLimit);
  EXPECT_TRUE(fs::exists(captures / "claude-20240102T000000-0000"));
  // ...but by the first write after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  detail::prune_after_write(captures, false, 1000, kLimit);
  EXPECT_FALSE(fs::exists(captures / "claude-20240102T000000-0000"));
  EXPECT_TRUE(fs::exists(captures / "claude-20240103T000000-0000" / "b.json"));  // the current launch
}

}  // namespace
}  // namespace kelp_proxy::capture
