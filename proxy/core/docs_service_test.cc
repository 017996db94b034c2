#include "proxy/core/docs_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "docs/formats.h"
#include "docs/pdf_testing.h"
#include "testing/scoped_env.h"
#include "testing/http_server.h"
#include "testing/sha256.h"

namespace kelp_proxy::docs {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

using kelp_testing::sha256_hex;

// A document service over the real PDFium, on an event loop beside a blocking pool; its engine
// component is served by a loopback server from the library in .deps/.
class DocsServiceTest : public ::testing::Test {
 protected:
  template <class T>
  T run(net::awaitable<T> a) {
    auto f = net::co_spawn(io_, std::move(a), net::use_future);
    io_.run();
    io_.restart();
    return f.get();
  }

  std::shared_ptr<DocsService> service(const kelp_download::Component& engine) {
    auto pdf = std::make_shared<kelp_docs::types::pdf::PdfType>(kelp_docs::install::Installation(data_.path(), engine),
                                                                 slot_);
    return std::make_shared<DocsService>(pdf, kelp_docs::registry::Registry::builtin(pdf), pool_.get_executor());
  }

  kelp_testing::ScopedEnv env_{kelp_docs::install::kPathVariable, kelp_docs::testing::real_path()};
  kelp_testing::TempDir data_;
  net::io_context io_;
  net::thread_pool pool_{2};
  kelp_docs::pdfium::Slot slot_;

  const std::string library_ = kelp_testing::read_file(kelp_docs::testing::real_path());
  kelp_testing::TestServer server_{[this](const kelp_testing::SeenRequest&) { return kelp_testing::Reply::full(200, library_); }};
  const std::string url_ = server_.url("/libpdfium.so");
  const std::string digest_ = sha256_hex(library_);
  const kelp_download::ComponentFile files_[1] = {{url_, digest_, "libpdfium.so", library_.size(), std::nullopt}};
  const kelp_download::Component engine_{"pdfium-7881", files_, ""};
  std::shared_ptr<DocsService> service_ = service(engine_);
};

TEST_F(DocsServiceTest, LimitsComeFromTheDocumentsSettings) {
  kelp_config::Documents d;
  d.max_pages = 7;
  d.max_mb = 3;
  d.timeout_secs = 9;
  EXPECT_EQ(limits(d), (Limits{7, 3 * 1048576, 9s}));
}

TEST_F(DocsServiceTest, ReadsAnUploadWithTheTypesTheSettingsTurnOn) {
  const kelp_config::Documents on;
  TypedResult r = run(service_->read("scan.txt", kelp_docs::testing::pdf("text.pdf"), limits(on), on));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, &kelp_docs::types::pdf::PDF);
  EXPECT_TRUE(r->second->markdown.starts_with("# Quarterly Report")) << r->second->markdown;

  kelp_config::Documents pdf_off;
  pdf_off.types["pdf"] = false;
  r = run(service_->read("a.pdf", "%PDF-", limits(pdf_off), pdf_off));
  EXPECT_EQ(r.error().message(), "reading this type of file (PDF) is turned off in Kelp");
  kelp_config::Documents all_off;
  all_off.enabled = false;
  r = run(service_->read("a.pdf", "%PDF-", limits(all_off), all_off));
  EXPECT_EQ(r.error(), DocError::type_disabled("PDF"));
}

TEST_F(DocsServiceTest, InlineDocumentsAreReadAsPdfInOrder) {
  const std::string pdf = kelp_docs::testing::pdf("text.pdf");
  std::vector<kelp_adapters::InlineDocument> docs{
      {"/messages/0", pdf, "notes.txt"},
      {"/messages/1", std::nullopt, "broken.pdf"},
      {"/messages/2", std::string("plain words"), "words.txt"},
      {"/messages/3", kelp_docs::testing::pdf("password.pdf"), std::nullopt},
  };
  std::vector<ReadResult> r = run(service_->convert_parts(docs, limits({})));
  ASSERT_EQ(r.size(), 4u);
  ASSERT_TRUE(r[0]) << r[0].error().message();
  EXPECT_EQ((*r[0])->pages, 2u);
  EXPECT_EQ(r[1].error(), DocError::unreadable("the attachment is not valid base64"));
  EXPECT_EQ(r[2].error(), DocError::not_pdf());
  EXPECT_EQ(r[3].error(), DocError::password_protected());
}

TEST_F(DocsServiceTest, DownloadInstallsTheEngineAndRemoveTakesItAway) {
  env_.set(std::nullopt);
  EXPECT_EQ(service_->pdf()->status(), kelp_docs::handler::Status::needs_install("pdfium-7881"));
  EXPECT_EQ(service_->pdf()->installation().status().download_bytes, library_.size());

  std::vector<std::uint64_t> done;
  auto installed = run(service_->download(*kelp_net::ClientBuilder().no_proxy().build(),
                                          [&](std::uint64_t d, std::uint64_t) { done.push_back(d); }));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(done.back(), library_.size());
  EXPECT_EQ(service_->pdf()->installation().status(),
            (kelp_docs::install::DocsInstallStatus{true, true, 0, "pdfium-7881"}));
  ASSERT_TRUE(service_->reader());

  TypedResult r = run(service_->read("a.pdf", kelp_docs::testing::pdf("text.pdf"), limits({}), {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(service_->pdf()->is_loaded());
  EXPECT_EQ(service_->registry()->cached_entries(), 1u);

  ASSERT_TRUE(service_->remove());
  EXPECT_FALSE(service_->pdf()->is_loaded());
  EXPECT_EQ(service_->registry()->cached_entries(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "docs"));
  EXPECT_EQ(service_->pdf()->status(), kelp_docs::handler::Status::needs_install("pdfium-7881"));
  EXPECT_TRUE(service_->remove());  // nothing left to delete is no error
}

// A platform with no checked PDFium build: its component names the engine but says why it cannot
// be downloaded, and a download is refused before anything is asked of the server.
TEST_F(DocsServiceTest, AnEngineThatCannotBeDownloadedHereIsRefusedBeforeAnyRequest) {
  env_.set(std::nullopt);
  const kelp_download::Component here{"pdfium-7881", files_, "no PDF engine build for this platform"};
  auto service = this->service(here);
  EXPECT_EQ(service->pdf()->status(), kelp_docs::handler::Status::unavailable(std::string(here.unavailable)));
  auto installed = run(service->download(*kelp_net::ClientBuilder().no_proxy().build(), nullptr));
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message().find(here.unavailable), std::string::npos) << installed.error().message();
  EXPECT_TRUE(server_.seen().empty());
}

// A type whose reader fails abruptly.
class ThrowingType final : public kelp_docs::handler::FileType {
 public:
  const kelp_docs::Format& format() const override { return kelp_docs::types::text::PLAIN; }
  kelp_docs::handler::Group group() const override { return kelp_docs::handler::Group::TextAndData; }
  bool default_enabled() const override { return true; }
  bool sniff(std::string_view) const override { return false; }
  kelp_docs::handler::Status status() const override { return kelp_docs::handler::Status::ready(); }
  bool cached() const override { return false; }
  ReadResult read(std::string_view, const Limits&) const override { throw std::runtime_error("out of memory"); }
};

TEST_F(DocsServiceTest, AReaderThatFailsAbruptlyAnswersReaderStopped) {
  auto pdf = service_->pdf();
  auto registry = *kelp_docs::registry::Registry::create({pdf, std::make_shared<ThrowingType>()});
  DocsService service(pdf, registry, pool_.get_executor());
  TypedResult r = run(service.read("a.txt", "words", limits({}), {}));
  EXPECT_EQ(r.error(), DocError::unreadable("reader stopped: out of memory"));
}

}  // namespace
}  // namespace kelp_proxy::docs
