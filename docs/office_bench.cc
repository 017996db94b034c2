// Office reading speed: Word and PowerPoint files in megabytes of file per second (the unpacked
// XML is given as a counter), and Excel workbooks in cells per second up to a million cells.
#include <benchmark/benchmark.h>

#include <string>

#include "docs/types/docx.h"
#include "docs/types/pptx.h"
#include "docs/types/xlsx.h"
#include "docs/zip_testing.h"

namespace kelp_docs::types {
namespace {

using kelp_docs::testing::ZipEntry;

const char* const kWords[] = {"the", "quarterly", "report", "shows", "revenue", "growth", "of", "12%", "in",
                              "Europe", "and", "customer", "accounts", "were", "reviewed", "by", "alice@example.com"};

std::string sentence(std::size_t seed, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) (s += kWords[(seed * 7 + i * 3) % std::size(kWords)]) += ' ';
  return s;
}

struct Built {
  std::string file;
  std::size_t xml = 0;  // unpacked bytes of the parts
};

Built built(std::vector<ZipEntry> parts) {
  Built b;
  for (const ZipEntry& e : parts) b.xml += e.data.size();
  b.file = kelp_docs::testing::zip(parts);
  return b;
}

const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// A report of `paragraphs` paragraphs: headings, runs of list entries, plain text and a table
// every fifty paragraphs.
Built word(std::size_t paragraphs) {
  std::string body;
  for (std::size_t i = 0; i < paragraphs; ++i) {
    std::string ppr;
    if (i % 25 == 0) ppr = "<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>";
    else if (i % 5 == 1) ppr = "<w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>";
    body += "<w:p>" + ppr + "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + sentence(i, 6) + "</w:t></w:r><w:r><w:t>" +
            sentence(i + 1, 8) + "</w:t></w:r></w:p>";
    if (i % 50 == 49) {
      body += "<w:tbl>";
      for (int r = 0; r < 4; ++r)
        body += "<w:tr><w:tc><w:p><w:r><w:t>cell " + std::to_string(r) + "</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>" +
                sentence(i + r, 3) + "</w:t></w:r></w:p></w:tc></w:tr>";
      body += "</w:tbl>";
    }
  }
  const std::string styles = "<w:styles " + kW + "><w:style w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style></w:styles>";
  const std::string numbering = "<w:numbering " + kW +
                                "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
                                "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
  return built({ZipEntry{"word/document.xml", "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>"},
                ZipEntry{"word/styles.xml", styles}, ZipEntry{"word/numbering.xml", numbering}});
}

const std::string kP = "xmlns:p=\"urn:p\" xmlns:a=\"urn:a\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

std::string shape(std::string_view ph, const std::string& paragraphs) {
  return "<p:sp><p:nvSpPr><p:nvPr>" + std::string(ph) + "</p:nvPr></p:nvSpPr><p:txBody>" + paragraphs + "</p:txBody></p:sp>";
}

// A deck of `slides` slides, each with a title, six bulleted entries, a small table and notes.
Built deck(std::size_t slides) {
  std::vector<ZipEntry> parts;
  std::string ids, rels = "<Relationships>";
  const std::string rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  for (std::size_t i = 1; i <= slides; ++i) {
    const std::string n = std::to_string(i);
    ids += "<p:sldId r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_type + "slide\" Target=\"slides/slide" + n + ".xml\"/>";
    std::string bullets;
    for (std::size_t b = 0; b < 6; ++b) bullets += "<a:p><a:r><a:t>" + sentence(i + b, 7) + "</a:t></a:r></a:p>";
    std::string table = "<p:graphicFrame><a:graphic><a:graphicData><a:tbl>";
    for (int r = 0; r < 3; ++r) table += "<a:tr><a:tc><a:txBody><a:p><a:r><a:t>" + sentence(i + r, 2) + "</a:t></a:r></a:p></a:txBody></a:tc></a:tr>";
    table += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
    parts.push_back(ZipEntry{"ppt/slides/slide" + n + ".xml",
                             "<p:sld " + kP + "><p:cSld><p:spTree>" + shape("<p:ph type=\"title\"/>", "<a:p><a:r><a:t>Slide " + n +
                                                                                                      "</a:t></a:r></a:p>") +
                                 shape("<p:ph idx=\"1\"/>", bullets) + table + "</p:spTree></p:cSld></p:sld>"});
    parts.push_back(ZipEntry{"ppt/slides/_rels/slide" + n + ".xml.rels",
                             "<Relationships><Relationship Id=\"rN\" Type=\"" + rel_type + "notesSlide\" Target=\"../notesSlides/n" + n +
                                 ".xml\"/></Relationships>"});
    parts.push_back(ZipEntry{"ppt/notesSlides/n" + n + ".xml",
                             "<p:notes " + kP + "><p:cSld><p:spTree>" +
                                 shape("<p:ph type=\"body\"/>", "<a:p><a:r><a:t>" + sentence(i, 12) + "</a:t></a:r></a:p>") +
                                 "</p:spTree></p:cSld></p:notes>"});
  }
  parts.push_back(ZipEntry{"ppt/presentation.xml", "<p:presentation " + kP + "><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>"});
  parts.push_back(ZipEntry{"ppt/_rels/presentation.xml.rels", rels + "</Relationships>"});
  return built(parts);
}

// One worksheet of `cells` cells in rows of ten: numbers, shared strings and booleans.
Built workbook(std::size_t cells) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string data;
  data.reserve(cells * 24);
  for (std::size_t i = 0; i < cells; ++i) {
    if (i % 10 == 0) data += i ? "</row><row>" : "<row>";
    if (i % 10 == 3) data += "<c t=\"s\"><v>" + std::to_string(i % 7) + "</v></c>";
    else if (i % 10 == 7) data += "<c t=\"b\"><v>1</v></c>";
    else data += "<c><v>" + std::to_string(i % 97) + "</v></c>";
  }
  data += "</row>";
  std::string strings;
  for (int s = 0; s < 7; ++s) strings += "<si><t>s" + std::to_string(s) + "</t></si>";
  return built({ZipEntry{"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                                "\"><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"},
                ZipEntry{"xl/_rels/workbook.xml.rels",
                         "<Relationships><Relationship Id=\"r1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                ZipEntry{"xl/sharedStrings.xml", "<sst xmlns=\"" + main + "\">" + strings + "</sst>"},
                ZipEntry{"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + main + "\"><sheetData>" + data + "</sheetData></worksheet>"}});
}

void run(benchmark::State& state, const Built& b, ReadResult (*read)(std::string_view, const Limits&)) {
  const Limits limits;
  for (auto _ : state) {
    ReadResult r = read(b.file, limits);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.file.size()));
  state.counters["file_MB"] = static_cast<double>(b.file.size()) / 1e6;
  state.counters["xml_MB/s"] = benchmark::Counter(static_cast<double>(b.xml) * static_cast<double>(state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

void BM_Word(benchmark::State& state) {
  static const Built b = word(20000);
  run(state, b, docx::read_docx);
}
BENCHMARK(BM_Word)->Unit(benchmark::kMillisecond);

void BM_PowerPoint(benchmark::State& state) {
  static const Built b = deck(500);
  run(state, b, pptx::read_pptx);
}
BENCHMARK(BM_PowerPoint)->Unit(benchmark::kMillisecond);

void BM_Excel(benchmark::State& state) {
  const auto cells = static_cast<std::size_t>(state.range(0));
  const Built b = workbook(cells);
  run(state, b, xlsx::read_xlsx);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells));
}
BENCHMARK(BM_Excel)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelp_docs::types
