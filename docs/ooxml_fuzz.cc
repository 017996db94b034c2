// The Office XML element tree over arbitrary text, and the same text as the main part of a Word
// document, as a PowerPoint slide and as an Excel sheet: no crash, leak or hang, and a tree is
// never deeper than the nesting limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "docs/types/docx.h"
#include "docs/types/ooxml.h"
#include "docs/types/pptx.h"
#include "docs/types/xlsx.h"
#include "docs/zip_testing.h"

namespace {

using kelp_docs::testing::ZipEntry;
using kelp_docs::types::ooxml::El;

std::size_t depth(const El& e) {
  std::size_t d = 0;
  for (const El* c : e.els()) d = std::max(d, depth(*c));
  return d + 1;
}

std::string stored(std::vector<ZipEntry> entries) {
  for (ZipEntry& e : entries) e.method = 0;
  return kelp_docs::testing::zip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  auto root = kelp_docs::types::ooxml::parse(xml);
  if (root) {
    if (depth(*root) > kelp_docs::types::ooxml::kMaxDepth + 1) std::abort();
    for (const El* p : root->all("p")) (void)p->text();
    (void)root->val("pPr");
  }
  const kelp_docs::Limits limits;
  const std::string rel = "<Relationships><Relationship Id=\"rId1\" Type=\"x/slide\" Target=\"slides/slide1.xml\"/>"
                          "<Relationship Id=\"rId2\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  const std::string word = stored({ZipEntry{"word/document.xml", xml}, ZipEntry{"word/styles.xml", xml}});
  (void)kelp_docs::types::docx::read_docx(word, limits);
  const std::string deck = stored({ZipEntry{"ppt/presentation.xml", "<presentation><sldId r:id=\"rId1\" "
                                                                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/"
                                                                     "2006/relationships\"/></presentation>"},
                                   ZipEntry{"ppt/_rels/presentation.xml.rels", rel}, ZipEntry{"ppt/slides/slide1.xml", xml}});
  (void)kelp_docs::types::pptx::read_pptx(deck, limits);
  const std::string book = stored({ZipEntry{"xl/workbook.xml", "<workbook><sheet name=\"S\" r:id=\"rId2\" "
                                                               "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/"
                                                               "2006/relationships\"/><sheet name=\"T\" r:id=\"rId2\" "
                                                               "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/"
                                                               "2006/relationships\"/></workbook>"},
                                   ZipEntry{"xl/_rels/workbook.xml.rels", rel}, ZipEntry{"xl/worksheets/sheet1.xml", xml},
                                   ZipEntry{"xl/sharedStrings.xml", xml}, ZipEntry{"xl/styles.xml", xml}});
  (void)kelp_docs::types::xlsx::read_xlsx(book, limits);
  return 0;
}
