// Component downloads from a loopback server and the document test read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "docs/pdf_testing.h"
#include "download/components.h"
#include "net/test_support.h"
#include "proxy/admin/admin_test_fixture.h"
#include "proxy/admin/downloads.h"
#include "proxy/core/docs_service.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/sha256.h"
#include "testing/scoped_env.h"

namespace kelp_proxy::admin {
namespace {

namespace net = boost::asio;
using test_support::AdminFixture;

using kelp_testing::sha256_hex;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A PDF engine component served from loopback with `bytes` as its library, a document service
// over it (its own binding slot, so a library that failed to bind here fails nowhere else), the
// download tasks on a thread of their own and conversions on a pool.
class Downloads : public ::testing::Test {
 protected:
  explicit Downloads(std::string library = kelp_testing::read_file(kelp_docs::testing::real_path()))
      : library_(std::move(library)) {}

  void SetUp() override {
    tasks_thread_ = std::thread([this] { tasks_.run(); });
    AdminOptions o;
    o.tasks = tasks_.get_executor();
    o.blocking = pool_.get_executor();
    admin_.emplace(kelp_proxy::test_support::CoreFixture::settings(), std::nullopt, o, [this](CoreOptions& c) {
      auto pdf = std::make_shared<kelp_docs::types::pdf::PdfType>(
          kelp_docs::install::Installation(data_.path(), engine_), slot_);
      c.docs = std::make_shared<docs::DocsService>(pdf, kelp_docs::registry::Registry::builtin(pdf), pool_.get_executor());
    });
    // Tests reach loopback only: the runtime library of this platform counts as installed, so a
    // model download goes no further than the model, which has no checked download here.
    const kelp_download::Component& runtime = kelp_download::components::onnx_runtime();
    for (const kelp_download::ComponentFile& f : runtime.files) {
      AdminFixture::write(admin_->f.paths.data_dir / "ner" / std::string(runtime.name) / std::string(f.path), "stand-in");
    }
  }
  void TearDown() override {
    work_.reset();
    tasks_thread_.join();
  }

  AdminService& admin() { return *admin_->admin; }
  DownloadJob finished_docs_job() {
    EXPECT_TRUE(kelp_testing::eventually([&] { return !admin().docs_status().job.downloading; }));
    return admin().docs_status().job;
  }

  kelp_testing::ScopedEnv no_library_path_{kelp_docs::install::kPathVariable, std::nullopt};
  const std::string library_;
  kelp_testing::TestServer server_{[this](const kelp_testing::SeenRequest&) { return kelp_testing::Reply::full(200, library_); }};
  const std::string url_ = server_.url("/libpdfium.so");
  const std::string digest_ = sha256_hex(library_);
  const kelp_download::ComponentFile files_[1] = {{url_, digest_, "libpdfium.so", library_.size(), std::nullopt}};
  const kelp_download::Component engine_{"pdfium-7881", files_, ""};
  kelp_testing::TempDir data_;
  kelp_docs::pdfium::Slot slot_;
  net::io_context tasks_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(tasks_);
  std::thread tasks_thread_;
  net::thread_pool pool_{2};
  std::optional<AdminFixture> admin_;
};

TEST_F(Downloads, ThePdfEngineIsInstalledBoundAndReads) {
  ASSERT_FALSE(admin().docs_status().loaded);
  auto no_engine = kelp_net::run(admin().docs_read({base64("%PDF-1.4")}));
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error().message(), "Document reading is not installed");  // capitalised, no period

  auto started = admin().docs_download();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->job.downloading);
  const DownloadJob job = finished_docs_job();
  EXPECT_FALSE(job.error) << *job.error;
  EXPECT_EQ(job.done_bytes, library_.size());
  const DocsView v = admin().docs_status();
  EXPECT_TRUE(v.loaded);
  EXPECT_TRUE(v.install.installed);

  const std::string pdf = kelp_docs::testing::pdf("text.pdf");
  auto bare = kelp_net::run(admin().docs_read({base64(pdf)}));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->pages, 2u);
  std::string wrapped = base64(pdf);
  wrapped.insert(10, "\r\n");
  auto url = kelp_net::run(admin().docs_read({"data:application/pdf;base64," + wrapped}));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, *bare);

  // Reading documents switched off does not matter to the test read.
  ASSERT_TRUE(admin().patch_config(boost::json::object{{"documents", boost::json::object{{"enabled", false}}}}));
  EXPECT_TRUE(kelp_net::run(admin().docs_read({base64(pdf)})));
  for (const FileTypeView& t : admin().docs_status().types) EXPECT_FALSE(t.enabled) << t.id;

  const std::pair<std::string, std::string> refused[] = {
      {base64("PK\x03\x04word/document.xml"), "The file is not a PDF."},
      {"not base64!", "The file is not valid base64."},
      {"data:application/pdf,%25PDF", "The file is not valid base64."},
  };
  for (const auto& [data, message] : refused) {
    auto r = kelp_net::run(admin().docs_read({data}));
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().kind(), AdminError::Kind::bad_request);
    EXPECT_EQ(r.error().message(), message);
  }
  ASSERT_TRUE(admin().patch_config(boost::json::object{{"documents", boost::json::object{{"max_pages", 1}}}}));
  auto too_long = kelp_net::run(admin().docs_read({base64(pdf)}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "The PDF has 2 pages, more than the 1 allowed.");
}

TEST_F(Downloads, OneDownloadPerComponentAtATime) {
  // A tracker that runs: begun by the first call, the second is refused.
  ASSERT_TRUE(admin().core->docs->jobs().begin());
  auto second = admin().docs_download();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the download is already running");
  auto model = admin().ner_download();  // the other component is free
  ASSERT_TRUE(model) << model.error().message();
  admin().core->docs->jobs().finish(std::nullopt);
}

TEST_F(Downloads, AModelThatCannotBeDownloadedHereSaysWhyAndWhereItsFilesGo) {
  auto started = admin().ner_download();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(kelp_testing::eventually([&] { return !admin().ner_status().job.downloading; }));
  const NerView v = admin().ner_status();
  ASSERT_TRUE(v.job.error);
  const kelp_download::Component& model = kelp_download::components::name_model();
  if (!model.unavailable.empty()) {
    EXPECT_EQ(*v.job.error, "download failed: " + std::string(model.name) + ": " + std::string(model.unavailable));
    EXPECT_NE(v.job.error->find("by hand"), std::string::npos);
  }
  EXPECT_FALSE(v.loaded);
}

// A model in place whose rules do not compile again ends its job with that failure, not as a
// success; the reload is not tried after a failed download.
TEST(ModelDownloadEnd, TheReloadDecidesOnceTheModelIsInPlace) {
  using Reload = kelp::expected<void, kelp_engine::RulesError>;
  struct Case {
    const char* name;
    kelp::expected<void, std::string> downloaded;
    Reload reload;
    int reloads;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"both succeed", {}, {}, 1, std::nullopt},
      {"the reload fails", {}, kelp::make_unexpected(kelp_engine::RulesError::ner("unknown kind \"X\"")), 1,
       "the model was installed, but the rules could not be reloaded: name detection: unknown kind \"X\""},
      {"the download fails", kelp::make_unexpected(std::string("download failed: model: cut off")), {}, 0,
       "download failed: model: cut off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobTracker job;
    ASSERT_TRUE(job.begin());
    int reloads = 0;
    const auto error = end_model_download(job, c.downloaded, [&] {
      ++reloads;
      return c.reload;
    });
    EXPECT_EQ(reloads, c.reloads);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(job.get().downloading);
    EXPECT_EQ(job.get().error, c.error);
  }
}

class BrokenEngine : public Downloads {
 protected:
  BrokenEngine() : Downloads("this is not a shared library") {}
};

TEST_F(BrokenEngine, AnEngineThatDoesNotLoadEndsTheJobWithThatError) {
  ASSERT_TRUE(admin().docs_download());
  const DownloadJob job = finished_docs_job();
  ASSERT_TRUE(job.error);
  EXPECT_EQ(job.error->rfind("the PDF engine was downloaded but does not load: ", 0), 0u) << *job.error;
  const DocsView v = admin().docs_status();
  EXPECT_FALSE(v.loaded);
  EXPECT_TRUE(v.install.installed);  // the files stay in place
}

}  // namespace
}  // namespace kelp_proxy::admin
