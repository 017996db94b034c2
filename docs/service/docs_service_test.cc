#include "docs/service/docs_service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "docs/formats.h"
#include "docs/pdf_testing.h"
#include "docs/testing_env.h"
#include "testing/pdfium_standin.h"

namespace kelp_proxy::docs {
namespace {

namespace net = boost::asio;
using kelp_docs::DocErrorKind;

std::string standin_pdf(std::string_view text) {
  kelp_testing::standin::Page p;
  kelp_testing::standin::add_text(p, text, 72, 700, 10);
  return kelp_testing::standin::document({p});
}

class DocsServiceTest : public ::testing::Test {
 protected:
  // Runs one coroutine of the service to its end on an event loop beside the blocking pool.
  template <class T>
  T run(net::awaitable<T> a) {
    auto f = net::co_spawn(io_, std::move(a), net::use_future);
    io_.run();
    io_.restart();
    return f.get();
  }

  kelp_docs::testing::ScopedEnv env_{kelp_docs::install::kPathVariable, kelp_docs::testing::kStandinPath};
  kelp_testing::TempDir data_;
  net::io_context io_;
  net::thread_pool pool_{2};
  kelp_docs::pdfium::Slot slot_;
  std::shared_ptr<DocsService> service_ = [&] {
    auto pdf = std::make_shared<kelp_docs::types::pdf::PdfType>(kelp_docs::install::Installation(data_.path()), slot_);
    return std::make_shared<DocsService>(pdf, kelp_docs::registry::Registry::builtin(pdf), pool_.get_executor());
  }();
};

TEST_F(DocsServiceTest, LimitsComeFromTheDocumentsSettings) {
  kelp_config::Documents d;
  d.max_pages = 7;
  d.max_mb = 3;
  d.timeout_secs = 9;
  EXPECT_EQ(limits(d), (Limits{7, 3 * 1048576, std::chrono::seconds(9)}));
}

TEST_F(DocsServiceTest, ReadsAnUploadWithTheTypesTheSettingsTurnOn) {
  const kelp_config::Documents on;
  TypedResult r = run(service_->read("scan.txt", standin_pdf("uploaded text"), limits(on), on));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, &kelp_docs::types::pdf::PDF);
  EXPECT_EQ(r->second->markdown, "uploaded text");

  kelp_config::Documents pdf_off;
  pdf_off.types["pdf"] = false;
  r = run(service_->read("a.pdf", standin_pdf("x"), limits(pdf_off), pdf_off));
  EXPECT_EQ(r.error().message(), "reading this type of file (PDF) is turned off in Kelp");
  kelp_config::Documents all_off;
  all_off.enabled = false;
  r = run(service_->read("a.pdf", standin_pdf("x"), limits(all_off), all_off));
  EXPECT_EQ(r.error(), DocError::type_disabled("PDF"));
}

TEST_F(DocsServiceTest, InlineDocumentsAreReadAsPdfInOrder) {
  std::vector<kelp_adapters::InlineDocument> docs{
      {"/messages/0", standin_pdf("first"), "notes.txt"},
      {"/messages/1", std::nullopt, "broken.pdf"},
      {"/messages/2", std::string("plain words"), "words.txt"},
      {"/messages/3", standin_pdf("last"), std::nullopt},
  };
  std::vector<ReadResult> r = run(service_->convert_parts(docs, limits({})));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ((*r[0])->markdown, "first");
  EXPECT_EQ(r[1].error(), DocError::unreadable("the attachment is not valid base64"));
  EXPECT_EQ(r[2].error(), DocError::not_pdf());
  EXPECT_EQ((*r[3])->markdown, "last");
}

TEST_F(DocsServiceTest, RemoveUnbindsEmptiesTheCacheAndDeletesTheStore) {
  ASSERT_TRUE(run(service_->read("a.pdf", standin_pdf("x"), limits({}), {})));
  EXPECT_TRUE(service_->pdf()->is_loaded());
  EXPECT_EQ(service_->registry()->cached_entries(), 1u);
  std::filesystem::create_directories(data_.path() / "docs" / "pdfium-7881");

  env_.set(std::nullopt);
  ASSERT_TRUE(service_->remove());
  EXPECT_FALSE(service_->pdf()->is_loaded());
  EXPECT_EQ(service_->registry()->cached_entries(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "docs"));
  EXPECT_EQ(service_->pdf()->status(), kelp_docs::handler::Status::needs_install("pdfium-7881"));
  EXPECT_TRUE(service_->remove());  // nothing left to delete is no error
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
