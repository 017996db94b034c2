#include "docs/types/pdf.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <thread>

#include "docs/pdf_testing.h"
#include "testing/scoped_env.h"
#include "testing/pdfium_standin.h"

namespace kelp_docs::types::pdf {
namespace {

using kelp_testing::ScopedEnv;
namespace fs = std::filesystem;

const Limits kPdfLimits{100, 25ull << 20, std::chrono::seconds(15)};

// A PDF engine component whose download the tests control.
constexpr kelp_download::ComponentFile kEngineFiles[] = {
    {"https://downloads.invalid/pdfium.tgz", "0000000000000000000000000000000000000000000000000000000000000000",
     "libpdfium.so", 1234, "lib/libpdfium.so"}};
constexpr kelp_download::Component kEngine{"pdfium-7881", kEngineFiles, ""};

std::string standin_pdf(std::string_view text) {
  kelp_testing::standin::Page p;
  kelp_testing::standin::add_text(p, text, 72, 700, 10);
  return kelp_testing::standin::document({p});
}

void install_component(const fs::path& data_dir, const std::string& library) {
  const fs::path dir = data_dir / "docs" / kEngine.name;
  fs::create_directories(dir);
  fs::copy_file(library, dir / install::kLibraryFile);
}

class PdfTypeTest : public ::testing::Test {
 protected:
  kelp_testing::TempDir data_;
  ScopedEnv env_{install::kPathVariable, std::nullopt};
  pdfium::Slot slot_;  // a fresh "process" slot for each test
};

TEST_F(PdfTypeTest, NothingInstalled) {
  PdfType pdf(install::Installation(data_.path(), kEngine), slot_);
  EXPECT_EQ(pdf.status(), handler::Status::needs_install("pdfium-7881"));
  auto r = pdf.read(standin_pdf("x"), kPdfLimits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "document reading is not installed");
  EXPECT_FALSE(slot_.filled());
  EXPECT_EQ(pdf.installation().status(), (install::DocsInstallStatus{true, false, 1234, "pdfium-7881"}));

  env_.set("");  // an empty variable counts as unset
  EXPECT_EQ(pdf.status(), handler::Status::needs_install("pdfium-7881"));
}

TEST_F(PdfTypeTest, WhereTheEngineCannotBeDownloadedItIsUnavailableUnlessNamed) {
  constexpr kelp_download::Component kNone{"pdfium-7881", {}, "no PDF engine build for this platform"};
  PdfType pdf(install::Installation(data_.path(), kNone), slot_);
  EXPECT_EQ(pdf.status(), handler::Status::unavailable("no PDF engine build for this platform"));
  EXPECT_EQ(pdf.installation().status(), (install::DocsInstallStatus{false, false, 0, "pdfium-7881"}));
  EXPECT_EQ(pdf.reader().error(), DocError::not_installed());

  env_.set(testing::kStandinPath);
  EXPECT_EQ(pdf.status(), handler::Status::ready());
  EXPECT_EQ(pdf.installation().status(), (install::DocsInstallStatus{true, true, 0, "pdfium-7881"}));
}

TEST_F(PdfTypeTest, InstalledComponentBindsOnFirstReadAndUnloadKeepsTheEngine) {
  install_component(data_.path(), testing::kStandinPath);
  PdfType pdf(install::Installation(data_.path(), kEngine), slot_);
  EXPECT_EQ(pdf.status(), handler::Status::ready());
  EXPECT_EQ(pdf.installation().status(), (install::DocsInstallStatus{true, true, 0, "pdfium-7881"}));
  EXPECT_FALSE(pdf.is_loaded());

  auto r = pdf.read(standin_pdf("hello"), kPdfLimits);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->markdown, "hello");
  EXPECT_TRUE(pdf.is_loaded());
  EXPECT_EQ(*pdf.reader(), *pdf.reader());  // one reader while bound

  pdf.unload();
  EXPECT_FALSE(pdf.is_loaded());
  EXPECT_EQ(pdf.status(), handler::Status::ready());

  ASSERT_TRUE(pdf.installation().remove());
  EXPECT_EQ(pdf.status(), handler::Status::needs_install("pdfium-7881"));
  EXPECT_EQ(pdf.reader().error(), DocError::not_installed());
  ASSERT_TRUE(pdf.installation().remove());  // a missing store is no error

  // Named again, it makes a new reader on the engine bound before.
  env_.set(testing::kStandinPath);
  ASSERT_TRUE(pdf.reader());
  EXPECT_TRUE(pdf.is_loaded());
}

TEST_F(PdfTypeTest, AFailedBindSticksForTheProcess) {
  env_.set((data_.path() / "missing" / "libpdfium.so").string());
  PdfType pdf(install::Installation(data_.path(), kEngine), slot_);
  // A named library counts as installed until it is tried.
  EXPECT_EQ(pdf.status(), handler::Status::ready());
  EXPECT_EQ(pdf.installation().status(), (install::DocsInstallStatus{true, true, 0, "pdfium-7881"}));

  auto first = pdf.read(standin_pdf("x"), kPdfLimits);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, DocErrorKind::PdfiumLoad);
  EXPECT_TRUE(first.error().message().starts_with("PDFium could not be loaded: "));
  EXPECT_NE(first.error().message().find("cannot open shared object file"), std::string::npos) << first.error().message();

  // A working library named now, or installed, changes nothing until the process restarts.
  env_.set(testing::kStandinPath);
  install_component(data_.path(), testing::kStandinPath);
  EXPECT_EQ(pdf.read(standin_pdf("x"), kPdfLimits).error(), first.error());
  PdfType other(install::Installation(data_.path(), kEngine), slot_);
  EXPECT_EQ(other.read(standin_pdf("x"), kPdfLimits).error(), first.error());
}

TEST_F(PdfTypeTest, ALibraryWithoutPdfiumsFunctionsDoesNotBind) {
  env_.set("libm.so.6");
  PdfType pdf(install::Installation(data_.path(), kEngine), slot_);
  auto r = pdf.reader();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("undefined symbol: FPDF_InitLibrary"), std::string::npos) << r.error().message();
}

TEST_F(PdfTypeTest, ConcurrentFirstReadsBindOnce) {
  env_.set(testing::kStandinPath);
  PdfType pdf(install::Installation(data_.path(), kEngine), slot_);
  std::vector<std::shared_ptr<const DocumentReader>> readers(4);
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back([&] { r = *pdf.reader(); });
  for (auto& t : threads) t.join();
  for (auto& r : readers) EXPECT_EQ(r, readers[0]);
}

TEST(PdfSlotTest, TheProcessHasOneSlot) { EXPECT_EQ(&pdfium::process_slot(), &pdfium::process_slot()); }

// The engine this build offers: its archive's size is what a download still needs, until a
// library is named or the component is in place.
TEST_F(PdfTypeTest, TheBuiltInEngineCountsItsArchiveUntilALibraryIsNamed) {
  const install::Installation builtin(data_.path());
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(builtin.status(), (install::DocsInstallStatus{true, false, 6'583'373, "pdfium-7881"}));
#endif
  env_.set(testing::kStandinPath);
  EXPECT_EQ(builtin.status(), (install::DocsInstallStatus{true, true, 0, "pdfium-7881"}));
}

TEST(DocsInstallStatusTest, Json) {
  EXPECT_EQ(boost::json::serialize(boost::json::value(install::to_json({true, false, 1234, "pdfium-7881"}))),
            R"({"supported":true,"installed":false,"download_bytes":1234,"version":"pdfium-7881"})");
}

}  // namespace
}  // namespace kelp_docs::types::pdf
