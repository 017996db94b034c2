#include "download/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "download/components.h"
#include "download/test_archives.h"
#include "net/test_support.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kelp_download {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelp_testing::read_file;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;
using kelp_testing::TempDir;
using kelp_testing::write_file;
using Result = kelp::expected<void, DownloadError>;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file server on loopback, a store in a temporary folder, and component tables made up in the test.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    kelp_net::ClientBuilder b;
    b.no_proxy().read_timeout(2s).redirects(kelp_net::Redirects::follow);
    client_.emplace(*b.build());
  }

  // Serves `reply` at `target`.
  void route(const std::string& target, std::function<Reply()> reply) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(reply);
  }

  // A file of a component, served at `target` with exactly `served`; its table entry declares
  // `content` (size and digest).
  ComponentFile file(const std::string& target, const std::string& content, const std::string& path,
                     std::optional<std::string> member = std::nullopt) {
    route(target, [content] { return Reply::full(200, content); });
    return declared(target, content, path, std::move(member));
  }

  ComponentFile declared(const std::string& target, const std::string& content, const std::string& path,
                         std::optional<std::string> member = std::nullopt) {
    ComponentFile f;
    f.url = keep(server_.url(target));
    f.sha256 = keep(sha256(content));
    f.path = keep(path);
    f.size = content.size();
    if (member) f.member = keep(*member);
    return f;
  }

  const Component& component(const std::string& name, std::vector<ComponentFile> files,
                             std::string_view unavailable = "") {
    file_lists_.push_back(std::move(files));
    components_.push_back(Component{keep(name), file_lists_.back(), unavailable});
    return components_.back();
  }

  Result install(std::vector<const Component*> components, Calls* calls = nullptr) {
    Progress progress = [calls](std::uint64_t done, std::uint64_t total) {
      if (calls) calls->emplace_back(done, total);
    };
    auto task = store_.install(*client_, std::move(components), std::move(progress));
    return kelp_net::run(std::move(task));
  }

  std::size_t requests() const { return server_.seen().size(); }

  std::string_view keep(std::string s) {
    strings_.push_back(std::move(s));
    return strings_.back();
  }

  TempDir dir_;
  Store store_{dir_ / "ner"};
  std::mutex mu_;
  std::map<std::string, std::function<Reply()>> routes_;
  kelp_testing::TestServer server_{[this](const SeenRequest& q) {
    std::function<Reply()> reply;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(q.target);
      if (it == routes_.end()) return Reply::full(404, "");
      reply = it->second;
    }
    return reply();
  }};
  std::optional<kelp_net::Client> client_;
  std::deque<std::string> strings_;
  std::deque<std::vector<ComponentFile>> file_lists_;
  std::deque<Component> components_;
};

TEST_F(StoreTest, InstallsPlainFilesWithProgress) {
  const std::string model(300'000, 'm');
  const Component& c = component("model-1", {file("/model.onnx", model, "model.onnx"),
                                             file("/tokenizer.json", R"({"v":1})", "tokenizer.json"),
                                             file("/config.json", "{}", "config.json")});
  EXPECT_EQ(c.download_size(), 300'000u + 7 + 2);
  EXPECT_FALSE(store_.is_installed(c));
  Calls calls;
  ASSERT_TRUE(install({&c}, &calls));
  EXPECT_TRUE(store_.is_installed(c));
  EXPECT_EQ(read_file(store_.dir(c) / "model.onnx"), model);
  EXPECT_EQ(read_file(store_.dir(c) / "config.json"), "{}");
  EXPECT_EQ(tree(store_.dir()), (std::vector<std::string>{"model-1", "model-1/config.json", "model-1/model.onnx",
                                                           "model-1/tokenizer.json"}));

  const std::uint64_t total = c.download_size();
  ASSERT_GE(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, total);
    if (i > 0) {
      EXPECT_GE(calls[i].first, calls[i - 1].first);
    }
  }
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  // The second file's pieces count on from the first file's declared size.
  auto second = std::find_if(calls.begin(), calls.end(), [](auto& p) { return p.first > 300'000; });
  ASSERT_NE(second, calls.end());
  EXPECT_EQ(second->first, 300'000u + 7);

  // Everything installed: no request, one call with (0, 0).
  const std::size_t before = requests();
  Calls again;
  ASSERT_TRUE(install({&c}, &again));
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(again, (Calls{{0, 0}}));
}

TEST_F(StoreTest, ArchiveKindFollowsTheUrlEnding) {
  const std::string tgz = testing::tar_gz({{"package/lib/libx.so", "from tar"}});
  const std::string zip = testing::zip({{"bin/libx.so", "from zip"}});
  const Component& a = component("a", {file("/a.tgz", tgz, "libx.so", "package/lib/libx.so")});
  const Component& b = component("b", {file("/b.tar.gz", tgz, "libx.so", "package/lib/libx.so")});
  const Component& z = component("z", {file("/z.zip?download=1", zip, "libx.so", "bin/libx.so")});
  const Component& plain = component("p", {file("/p.tgz", tgz, "p.tgz")});  // no member: kept as it came
  ASSERT_TRUE(install({&a, &b, &z, &plain}));
  EXPECT_EQ(read_file(store_.dir(a) / "libx.so"), "from tar");
  EXPECT_EQ(read_file(store_.dir(b) / "libx.so"), "from tar");
  EXPECT_EQ(read_file(store_.dir(z) / "libx.so"), "from zip");
  EXPECT_EQ(read_file(store_.dir(plain) / "p.tgz"), tgz);
  EXPECT_EQ(tree(store_.dir(a)), (std::vector<std::string>{"libx.so"}));  // the archive itself is gone
}

// Every failure leaves the store as it was, but for the failed component's staging folder: the
// component installed before is untouched, the failed one stays absent (or as incomplete as it was).
TEST_F(StoreTest, FailuresLeaveTheStoreAsItWas) {
  const Component& keep_me = component("installed", {file("/ok.bin", "kept", "ok.bin")});
  ASSERT_TRUE(install({&keep_me}));

  const std::string content(5000, 'c');
  std::string wrong = content;
  wrong[10] = 'x';
  const std::string tgz = testing::tar_gz({{"../../escape.so", "evil"}, {"/tmp/kelp-store-escape", "evil"},
                                           {"lib/other.so", "o"}});
  const std::string zip = testing::zip({{"../escape.so", "evil"}});
  route("/over", [content] { return Reply::full(200, content + "!"); });
  route("/wrong", [wrong] { return Reply::full(200, wrong); });
  route("/short", [content] {
    return Reply::head(200, {{"Content-Length", std::to_string(content.size())}}).send(content.substr(0, 100)).close();
  });
  route("/cut", [content] { return Reply::chunked(200).chunk(content.substr(0, 64)).close(); });
  route("/fail", [] { return Reply::full(500, "oops"); });
  route("/loop", [] { return Reply::full(302, "", {{"Location", "/loop"}}); });

  struct Case {
    const char* name;
    ComponentFile file;
    std::string detail;         // after the URL and ": "
    bool partial_left = false;  // the partial download file stays in the staging folder
  };
  ComponentFile upper = declared("/data.bin", content, "data.bin");
  route("/data.bin", [content] { return Reply::full(200, content); });
  std::string upper_digest(upper.sha256);
  for (char& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.sha256 = keep(upper_digest);
  const std::string got_wrong = "got 5000 bytes with SHA-256 " + sha256(wrong) + "; expected 5000 bytes with " + sha256(content);
  const Case cases[] = {
      {"one byte over", declared("/over", content, "data.bin"), "larger than the expected 5000 bytes", true},
      {"digest differs", declared("/wrong", content, "data.bin"), got_wrong},
      {"digest written in upper case", upper,
       "got 5000 bytes with SHA-256 " + sha256(content) + "; expected 5000 bytes with " + upper_digest},
      {"truncated", declared("/short", content, "data.bin"), "transfer closed with 4900 bytes remaining to read", true},
      {"closed mid-body", declared("/cut", content, "data.bin"), "", true},
      {"server error", declared("/fail", content, "data.bin"), "the server answered with HTTP status 500"},
      {"redirect loop", declared("/loop", content, "data.bin"), "too many redirects (more than 10)"},
      {"tar member missing", file("/lib.tgz", tgz, "libx.so", "lib/libx.so"), "lib/libx.so: not in the archive"},
      {"zip member missing", file("/lib.zip", zip, "libx.so", "lib/libx.so"), "lib/libx.so: not in the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An older, incomplete copy of the component, which only a finished install may replace.
    const Component& target = component("target", {c.file, file("/second.bin", "2", "second.bin")});
    std::filesystem::create_directories(store_.dir(target));
    write_file(store_.dir(target) / "second.bin", "old");

    Result r = install({&keep_me, &target});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::failed);
    const std::string prefix = std::string(c.file.url) + ": ";
    EXPECT_EQ(r.error().detail().substr(0, prefix.size()), prefix);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().message(), "download failed: " + prefix + c.detail);
    }

    EXPECT_EQ(read_file(store_.dir(keep_me) / "ok.bin"), "kept");
    EXPECT_FALSE(store_.is_installed(target));
    EXPECT_EQ(tree(store_.dir(target)), (std::vector<std::string>{"second.bin"}));
    EXPECT_EQ(read_file(store_.dir(target) / "second.bin"), "old");
    const auto staging = store_.dir() / ".target.partial";
    const auto partial = staging / (std::string(c.file.path) + ".download");
    EXPECT_EQ(std::filesystem::exists(partial), c.partial_left);
    if (c.partial_left) {
      EXPECT_LT(std::filesystem::file_size(partial), content.size() + 1);
    }
    EXPECT_FALSE(std::filesystem::exists(staging / c.file.path));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape.so"));
    EXPECT_FALSE(std::filesystem::exists(store_.dir() / "escape.so"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/kelp-store-escape"));
    std::filesystem::remove_all(store_.dir(target));
  }
}

TEST_F(StoreTest, ANewAttemptClearsTheStaleStagingFolder) {
  const Component& c = component("comp", {file("/f", "fresh", "f")});
  const auto staging = store_.dir() / ".comp.partial";
  std::filesystem::create_directories(staging);
  write_file(staging / "f.download", "stale half");
  write_file(staging / "junk", "left over");
  ASSERT_TRUE(install({&c}));
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(tree(store_.dir()), (std::vector<std::string>{"comp", "comp/f"}));
}

TEST_F(StoreTest, ACancelledInstallLeavesNothingHalfInstalled) {
  std::string big(3'000'000, 'b');
  route("/big", [big] {
    Reply r = Reply::head(200, {{"Content-Length", std::to_string(big.size())}});
    for (std::size_t i = 0; i < big.size(); i += 100'000) r.send(big.substr(i, 100'000)).wait(20ms);
    return r;
  });
  const Component& c = component("big", {declared("/big", big, "big.bin")});

  asio::io_context ioc;
  asio::cancellation_signal stop;
  std::optional<Result> result;
  bool asked = false;
  Progress progress = [&](std::uint64_t done, std::uint64_t) {
    if (!asked && done > 0) {
      asked = true;
      asio::post(ioc, [&] { stop.emit(asio::cancellation_type::terminal); });
    }
  };
  auto task = store_.install(*client_, {&c}, progress);
  asio::co_spawn(ioc, std::move(task),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Result r) {
                   ASSERT_FALSE(e);
                   result = std::move(r);
                 }));
  ioc.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().detail(), std::string(c.files[0].url) + ": the request was cancelled");
  EXPECT_FALSE(std::filesystem::exists(store_.dir(c)));
  EXPECT_TRUE(std::filesystem::exists(store_.dir() / ".big.partial"));

  ASSERT_TRUE(install({&c}));  // the next attempt starts over and completes
  EXPECT_EQ(std::filesystem::file_size(store_.dir(c) / "big.bin"), big.size());
}

TEST_F(StoreTest, RefusesWhatItCannotCheckBeforeAnyRequest) {
  ComponentFile unchecked = declared("/x", "x", "x");
  unchecked.sha256 = "";
  ComponentFile escaping = declared("/x", "x", "../x");
  struct Case {
    const char* name;
    const Component* component;
    std::string detail;
  } cases[] = {
      {"unavailable here", &component("ort", {declared("/x", "x", "x")}, "no ONNX Runtime build for macos-x86_64"),
       "ort: no ONNX Runtime build for macos-x86_64"},
      {"a file without a digest", &component("nodigest", {unchecked}), "nodigest: x: no checked source"},
      {"a path leaving its folder", &component("escape", {escaping}), "escape: ../x: not a plain file name"},
      {"a name leaving the store", &component("..", {declared("/x", "x", "x")}), "..: not a plain folder name"},
  };
  const Component& fine = component("fine", {file("/fine", "f", "f")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = install({&fine, c.component});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError::failed(c.detail));
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(std::filesystem::exists(store_.dir()));
  }
}

TEST_F(StoreTest, RemoveAndMissingBytes) {
  const Component& a = component("a", {file("/a1", "11", "a1"), file("/a2", "222", "a2")});
  const Component& b = component("b", {file("/b", "b", "b")});
  const Component& empty = component("empty", {});
  const Component* all[] = {&a, &b, &empty};
  EXPECT_TRUE(store_.remove());  // absent counts as removed
  EXPECT_EQ(store_.missing_bytes(all), 6u);
  EXPECT_TRUE(store_.is_installed(empty));
  ASSERT_TRUE(install({&a, &b}));
  EXPECT_EQ(store_.missing_bytes(all), 0u);

  std::filesystem::remove(store_.dir(a) / "a2");  // one file missing: the whole component counts
  EXPECT_FALSE(store_.is_installed(a));
  EXPECT_EQ(store_.missing_bytes(all), 5u);
  std::filesystem::create_directory(store_.dir(a) / "a2");  // a folder is not the file
  EXPECT_FALSE(store_.is_installed(a));

  ASSERT_TRUE(store_.remove());
  EXPECT_FALSE(std::filesystem::exists(store_.dir()));
  EXPECT_EQ(store_.missing_bytes(all), 6u);
}

TEST(DownloadError, Display) {
  EXPECT_EQ(DownloadError::failed("https://x/y: HTTP status 500").message(), "download failed: https://x/y: HTTP status 500");
  EXPECT_EQ(DownloadError::io("/data/ner: Permission denied").message(), "/data/ner: Permission denied");
}

TEST(Components, EveryOfferedFileIsChecked) {
  using namespace components;
  const Component* all[] = {&name_model(), &onnx_runtime(), &pdf_engine()};
  for (const Component* c : all) {
    SCOPED_TRACE(c->name);
    if (!c->unavailable.empty()) continue;
    ASSERT_FALSE(c->files.empty());
    for (const ComponentFile& f : c->files) {
      EXPECT_TRUE(f.url.starts_with("https://"));
      EXPECT_EQ(f.sha256.size(), 64u);
      EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos);
      EXPECT_GT(f.size, 0u);
      EXPECT_EQ(f.path.find('/'), std::string_view::npos);
    }
  }
  EXPECT_EQ(name_model().name, "distilbert-multilingual-ner-hrl-c2a4dbf");
  EXPECT_EQ(name_model().download_size(), 138'280'118u);
  EXPECT_FALSE(name_model().unavailable.empty());
  EXPECT_EQ(pdf_engine().name, "pdfium-7881");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platform(), "linux-x86_64");
  EXPECT_TRUE(onnx_runtime().unavailable.empty());
  EXPECT_EQ(onnx_runtime().files[0].path, "libonnxruntime.so.1");
  EXPECT_EQ(onnx_runtime().files[0].size, 115'391'311u);
  // The PDF engine is offered with its archive's real size, what a download still needs.
  EXPECT_TRUE(pdf_engine().unavailable.empty());
  EXPECT_EQ(pdf_engine().files[0].path, "libpdfium.so");
  EXPECT_EQ(pdf_engine().files[0].member, "package/libpdfium.so");
  EXPECT_EQ(pdf_engine().download_size(), 6'583'373u);
#endif
}

}  // namespace
}  // namespace kelp_download
