#include "docs/registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "docs/formats.h"
#include "docs/pdf_testing.h"
#include "testing/scoped_env.h"
#include "docs/zip_testing.h"
#include "docs/types/pdf.h"
#include "testing/pdfium_standin.h"

namespace kelp_docs::registry {
namespace {

using namespace std::chrono_literals;

const Limits kLimits{100, 1 << 20, 15s};

// A file type whose reads are counted and whose result the test decides.
class FakeType final : public handler::FileType {
 public:
  FakeType(const Format& format, bool cached, std::string_view magic = {})
      : format_(format), cached_(cached), magic_(magic) {}

  const Format& format() const override { return format_; }
  handler::Group group() const override { return handler::Group::TextAndData; }
  bool default_enabled() const override { return true; }
  bool sniff(std::string_view bytes) const override { return !magic_.empty() && bytes.starts_with(magic_); }
  handler::Status status() const override { return handler::Status::ready(); }
  bool cached() const override { return cached_; }
  ReadResult read(std::string_view bytes, const Limits&) const override {
    ++reads;
    if (error) return kelp::make_unexpected(*error);
    auto c = std::make_shared<Converted>();
    c->markdown = std::string(bytes);
    return ConvertedPtr(std::move(c));
  }

  mutable std::atomic<int> reads = 0;
  std::optional<DocError> error;

 private:
  const Format& format_;
  bool cached_;
  std::string magic_;
};

bool all_on(const handler::FileType&) { return true; }

TEST(RegistryTest, DuplicateNamesAreRefused) {
  auto a = std::make_shared<FakeType>(types::text::DATA, false);
  auto b = std::make_shared<FakeType>(types::text::DATA, true);
  auto r = Registry::create({a, b});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "two file types are called data");
}

TEST(RegistryTest, ContentFirstThenNameInRegistryOrder) {
  auto pdf = std::make_shared<FakeType>(types::pdf::PDF, true, "%PDF-");
  auto docx = std::make_shared<FakeType>(types::docx::DOCX, true, "PK");
  auto text = std::make_shared<FakeType>(types::text::PLAIN, false);
  auto code = std::make_shared<FakeType>(types::text::CODE, false);
  auto reg = *Registry::create({pdf, docx, text, code});
  struct Case {
    std::string_view name, bytes;
    std::shared_ptr<FakeType> type;
  };
  const Case cases[] = {
      {"notes.txt", "%PDF-1.7 ...", pdf},  // content wins over the name
      {"report.pdf", "PK\3\4", docx},
      {"README.md", "plain words", text},
      {"main.cc", "int main() {}", code},
      {"photo.docx", "not a zip", docx},  // by name: the reader then says what it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileResult r = reg->read_file(c.name, c.bytes, kLimits, all_on);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.type);
    EXPECT_EQ(r->second->markdown, c.bytes);
  }
  EXPECT_EQ(reg->read_file("README", "plain words", kLimits, all_on).error(), DocError::unknown_type());
  EXPECT_EQ(reg->read_file("a.md", "x", kLimits, [](const handler::FileType& t) { return t.format().name != "text"; })
                .error(),
            DocError::type_disabled("Plain text and Markdown"));
}

TEST(RegistryTest, SizeLimitComesFirstForEveryType) {
  auto text = std::make_shared<FakeType>(types::text::PLAIN, false);
  auto reg = *Registry::create({text});
  const std::string over(1572864, 'a');
  EXPECT_EQ(reg->read(*text, over, kLimits).error(), DocError::too_large(1572864, 1 << 20));
  EXPECT_EQ(reg->read(*text, over, kLimits).error().message(), "the file is 2 MB, more than the 1 MB allowed");
  EXPECT_TRUE(reg->read(*text, std::string(1 << 20, 'a'), kLimits));  // exactly the limit is read
  EXPECT_EQ(text->reads, 1);
}

TEST(RegistryTest, CacheIsKeyedByTypeBytesAndLimits) {
  auto pdf = std::make_shared<FakeType>(types::pdf::PDF, true, "%PDF-");
  auto docx = std::make_shared<FakeType>(types::docx::DOCX, true, "PK");
  auto text = std::make_shared<FakeType>(types::text::PLAIN, false);
  auto reg = *Registry::create({pdf, docx, text});

  ReadResult first = reg->read(*pdf, "%PDF-one", kLimits);
  ReadResult again = reg->read(*pdf, "%PDF-one", kLimits);
  EXPECT_EQ(pdf->reads, 1);
  EXPECT_EQ(*first, *again);  // the same shared result

  for (Limits other : {Limits{101, 1 << 20, 15s}, Limits{100, (1 << 20) + 1, 15s}, Limits{100, 1 << 20, 16s}})
    reg->read(*pdf, "%PDF-one", other);
  EXPECT_EQ(pdf->reads, 4);
  reg->read(*pdf, "%PDF-two", kLimits);
  EXPECT_EQ(pdf->reads, 5);
  // The same bytes read as another cached type are another entry.
  reg->read(*docx, "%PDF-one", kLimits);
  EXPECT_EQ(docx->reads, 1);

  // Text types bypass the cache.
  reg->read(*text, "words", kLimits);
  reg->read(*text, "words", kLimits);
  EXPECT_EQ(text->reads, 2);
  EXPECT_EQ(reg->cached_entries(), 6u);

  reg->clear_cache();
  reg->read(*pdf, "%PDF-one", kLimits);
  EXPECT_EQ(pdf->reads, 6);
}

TEST(RegistryTest, ErrorsThatMayNotRecurAreNotCached) {
  struct Case {
    DocError error;
    int reads_after_two;
  };
  const Case cases[] = {
      {DocError::timeout(15), 2},        {DocError::not_installed(), 2}, {DocError::pdfium_load("no"), 2},
      {DocError::password_protected(), 1}, {DocError::not_pdf(), 1},     {DocError::unreadable("bad"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    auto pdf = std::make_shared<FakeType>(types::pdf::PDF, true, "%PDF-");
    pdf->error = c.error;
    auto reg = *Registry::create({pdf});
    EXPECT_EQ(reg->read(*pdf, "%PDF-x", kLimits).error(), c.error);
    EXPECT_EQ(reg->read(*pdf, "%PDF-x", kLimits).error(), c.error);
    EXPECT_EQ(pdf->reads, c.reads_after_two);
  }
}

TEST(RegistryTest, LeastRecentlyUsedEntryGoesFirst) {
  auto pdf = std::make_shared<FakeType>(types::pdf::PDF, true, "%PDF-");
  auto reg = *Registry::create({pdf});
  for (std::size_t i = 0; i < kCacheEntries; ++i) reg->read(*pdf, "%PDF-" + std::to_string(i), kLimits);
  reg->read(*pdf, "%PDF-0", kLimits);   // 0 is now the most recent
  reg->read(*pdf, "%PDF-new", kLimits);  // evicts 1
  EXPECT_EQ(reg->cached_entries(), kCacheEntries);
  const int before = pdf->reads;
  reg->read(*pdf, "%PDF-0", kLimits);
  EXPECT_EQ(pdf->reads, before);
  reg->read(*pdf, "%PDF-1", kLimits);
  EXPECT_EQ(pdf->reads, before + 1);
}

TEST(RegistryBuiltinTest, TypesInOrderAndAPdfByContentWhateverItsName) {
  kelp_testing::ScopedEnv env(install::kPathVariable, testing::kStandinPath);
  kelp_testing::TempDir data;
  pdfium::Slot slot;
  auto pdf = std::make_shared<types::pdf::PdfType>(install::Installation(data.path()), slot);
  auto reg = Registry::builtin(pdf);
  std::vector<std::string_view> names;
  for (const FileTypePtr& t : reg->types()) names.push_back(t->format().name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"pdf", "docx", "pptx", "xlsx", "text", "data", "code"}));
  EXPECT_EQ(reg->types()[0], pdf);
  EXPECT_EQ(reg->types()[6]->group(), handler::Group::Code);

  kelp_testing::standin::Page p;
  kelp_testing::standin::add_text(p, "from a pdf", 72, 700, 10);
  FileResult r = reg->read_file("notes.txt", kelp_testing::standin::document({p}), kLimits, all_on);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first->format().name, "pdf");
  EXPECT_EQ(r->second->markdown, "from a pdf");

  // Not a PDF, but named like one: typed by its name, refused by the reader.
  EXPECT_EQ(reg->read_file("fake.pdf", "just text", kLimits, all_on).error(), DocError::not_pdf());
  // Text files are found by their name alone.
  FileResult text = reg->read_file("notes.txt", "just text", kLimits, all_on);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first->format().name, "text");
  EXPECT_EQ(text->second->markdown, "just text");
  EXPECT_EQ(reg->read_file(".env", "KEY=1", kLimits, all_on)->first->format().name, "data");
  EXPECT_EQ(reg->read_file("README", "just text", kLimits, all_on).error(), DocError::unknown_type());
}

TEST(RegistryBuiltinTest, OfficeFilesByContentThenByName) {
  kelp_testing::TempDir data;
  pdfium::Slot slot;
  auto reg = Registry::builtin(std::make_shared<types::pdf::PdfType>(install::Installation(data.path()), slot));
  const std::string word = testing::package({{"word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r>"
                                                                     "<w:t>hello</w:t></w:r></w:p></w:body></w:document>"}});
  const std::string sheet = testing::package({{"xl/workbook.xml", "<workbook/>"}});
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view type;
    std::string result;  // the text, or the error's message
  };
  const Case cases[] = {
      {"upload.bin", word, "docx", "hello"},
      {"report.xlsx", word, "docx", "hello"},  // content wins over the name
      {"book.docx", sheet, "xlsx", ""},
      {"deck.pptx", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(600, '\0'), "", "the file is password-protected"},
      {"a.docx", testing::package({{"other.xml", "<x/>"}}), "", "the file could not be read (it isn't a Word file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileResult r = reg->read_file(c.name, c.bytes, kLimits, all_on);
    if (c.type.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.result);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first->format().name, c.type);
    EXPECT_EQ(r->second->markdown, c.result);
  }
}

}  // namespace
}  // namespace kelp_docs::registry
