#include "docs/types/ooxml.h"

#include <gtest/gtest.h>

#include "docs/types/archive.h"
#include "docs/types/xml_reader.h"
#include "docs/zip_testing.h"

namespace kelp_docs::types::ooxml {
namespace {

using kelp_docs::testing::package;

constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

const El& first(const El& e) { return *e.els().at(0); }

// A compact picture of a tree: name[attrs](children), text runs quoted.
std::string shape(const El& e) {
  std::string out = e.name;
  if (!e.attrs.empty()) {
    out += '[';
    for (std::size_t i = 0; i < e.attrs.size(); ++i) out += (i ? "," : "") + e.attrs[i].first + "=" + e.attrs[i].second;
    out += ']';
  }
  if (!e.children.empty()) {
    out += '(';
    for (const Node& n : e.children) out += n.el() ? shape(*n.el()) : "'" + *n.text() + "'";
    out += ')';
  }
  return out;
}

TEST(OoxmlParseTest, Shapes) {
  struct Case {
    const char* xml;
    const char* shape;
  };
  const Case cases[] = {
      {"", ""},
      {"<a><b/></a>", "(a(b))"},
      {"<?xml version=\"1.0\"?>\n<w:p xmlns:w=\"urn:w\"><w:r><w:t>x</w:t></w:r></w:p>", "('\n'p[w=urn:w](r(t('x'))))"},
      {"<a>a &amp; b &lt;c&gt; &#x41; &#66; &quot;&apos; &nbsp;</a>", "(a('a & b <c> A B \"' '))"},
      {"<a>x<!-- note -->y<![CDATA[<z>&amp;]]></a>", "(a('xy<z>&amp;'))"},
      {"<a>l1\r\nl2\rl3</a>", "(a('l1\nl2\nl3'))"},
      {"<a b='1\r\n2\t3&#10;4'/>", "(a[b=1 2 3\n4])"},
      {"<a b='x&nbsp;y' c='&#0;' d='&lt;ok&gt;'/>", "(a[b=,c=,d=<ok>])"},
      {"<a b c=d e='f'/>", "(a[e=f])"},  // malformed attributes are passed over
      {"<a>AT&T &#xZZ; &#1114112;</a>", "(a('AT&T  '))"},
      {"<!DOCTYPE a [<!ENTITY e 'EXPANDED'> <!-- ] > -->]><a b='&e;'>&e;</a>", "(a[b=])"},
      // Entities that would expand to gigabytes are never defined, so they cost nothing.
      {"<!DOCTYPE l [<!ENTITY a 'lol'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
       "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>]><l>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</l>",
       "(l)"},
      {"<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a>&xxe;</a>", "(a)"},
      {"<a xmlns=\"urn:d\"/>", "(a[xmlns=urn:d])"},
      {"<a>  </a>", "(a('  '))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    auto root = parse(c.xml);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(shape(*root), c.shape);
  }
}

TEST(OoxmlParseTest, RelationshipAttributesWhateverThePrefix) {
  const std::string xml = std::string("<x xmlns:r=\"") + kRelNs +
                          "\" xmlns:rel=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" xmlns:o=\"urn:other\">"
                          "<a r:id=\"1\"/><b rel:id=\"2\"/><c o:id=\"3\"/><d xmlns:r=\"urn:other\" r:id=\"4\"/><e r:id=\"5\"/></x>";
  auto root = parse(xml);
  ASSERT_TRUE(root);
  const std::vector<const El*> kids = first(*root).els();
  ASSERT_EQ(kids.size(), 5u);
  EXPECT_EQ(kids[0]->attr("r:id"), "1");
  EXPECT_EQ(kids[1]->attr("r:id"), "2");
  EXPECT_EQ(kids[2]->attr("id"), "3");
  EXPECT_EQ(kids[3]->attr("id"), "4");  // "r" rebound to another namespace on the element itself
  EXPECT_EQ(kids[4]->attr("r:id"), "5");  // and back in scope after it
}

TEST(OoxmlParseTest, Failures) {
  std::string deep, deeper;
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep += "<e>";
  deeper = deep + "<e>";
  auto closed = [](std::string open, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) open += "</e>";
    return open;
  };
  EXPECT_TRUE(parse(closed(deep, kMaxDepth)));
  EXPECT_TRUE(parse(closed(deep + "<empty/>", kMaxDepth)));  // an empty-element tag opens nothing
  EXPECT_EQ(parse(closed(deeper, kMaxDepth + 1)).error().message(), "the file could not be read (its XML is nested too deeply)");

  for (const char* bad : {"</a>", "<a>", "<a></b>", "<a", "<a b='1>", "<!-- open", "<![CDATA[x", "<?pi", "<!ELEMENT a>", "< a/>",
                          "<a xmlns:p=''/>", "<!DOCTYPE a [", "x</a>"}) {
    SCOPED_TRACE(bad);
    auto r = parse(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the file could not be read (its XML is damaged)");
  }
}

TEST(OoxmlElTest, Queries) {
  auto root = parse("<pPr><jc/><jc val='center'/><p><t>a</t><p><t>b</t></p></p><q><p><t>c</t></p></q>tail</pPr>");
  ASSERT_TRUE(root);
  const El& ppr = first(*root);
  EXPECT_EQ(ppr.val("jc"), std::nullopt);  // only the first "jc" is consulted
  EXPECT_EQ(ppr.child("jc")->attrs.size(), 0u);
  const std::vector<const El*> ps = ppr.all("p");
  ASSERT_EQ(ps.size(), 2u);  // the outer "p" and the one under "q", never the nested one
  EXPECT_EQ(ps[0]->text(), "ab");
  EXPECT_EQ(ps[1]->text(), "c");
  EXPECT_EQ(ppr.text(), "abctail");
  EXPECT_EQ(ppr.els().size(), 4u);
  EXPECT_EQ(ppr.child("missing"), nullptr);
  EXPECT_TRUE(ppr.all("pPr").empty());  // the element itself is never a candidate
}

TEST(OoxmlRelsTest, PathsAndResolution) {
  EXPECT_EQ(rels_path("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(rels_path("ppt/slides/slide3.xml"), "ppt/slides/_rels/slide3.xml.rels");
  EXPECT_EQ(rels_path("top.xml"), "_rels/top.xml.rels");
  struct Case {
    const char *source, *target, *want;
  };
  const Case cases[] = {
      {"word/document.xml", "media/image1.png", "word/media/image1.png"},
      {"ppt/slides/slide1.xml", "../media/image2.png", "ppt/media/image2.png"},
      {"ppt/slides/slide1.xml", "/word/footnotes.xml", "word/footnotes.xml"},
      {"word/document.xml", "../../x.xml", "x.xml"},
      {"word/document.xml", "./media//a.png", "word/media/a.png"},
      {"top.xml", "a%20b.xml#frag", "a%20b.xml#frag"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.source, c.target), c.want) << c.source << " + " << c.target;
}

TEST(OoxmlRelsTest, RelationshipParts) {
  const std::string rels_xml =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
      "Target=\"https://example.com/a\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/hyperlink\" "
      "Target=\"https://example.com/old\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/hyperlink\" "
      "Target=\"https://example.com/new\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId3\" Type=\"http://x/hyperlink\" Target=\"https://example.com/b\" TargetMode=\"external\"/>"
      "<Relationship Id=\"rId4\" Type=\"http://x/image\" Target=\"media/a.png\"/>"
      "<Relationship Id=\"rId5\" Type=\"http://x/hyperlink\"/>"
      "</Relationships>";
  const std::string bytes = package({{"word/_rels/document.xml.rels", rels_xml}, {"bad.rels", "<a>"}});
  auto a = archive::Archive::open(bytes);
  ASSERT_TRUE(a);
  auto r = rels(*a, "word/_rels/document.xml.rels");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 4u);  // rId5 lacks its target
  EXPECT_EQ(r->at("rId2").target, "https://example.com/new");
  EXPECT_FALSE(r->at("rId3").external);  // "external" in lower case is not external
  EXPECT_EQ(r->at("rId4").target, "media/a.png");
  EXPECT_EQ(hyperlinks(*r), (Links{{"rId1", "https://example.com/a"}, {"rId2", "https://example.com/new"}}));
  EXPECT_TRUE(rels(*a, "missing.rels")->empty());
  EXPECT_EQ(links(*a, "bad.rels").error().message(), "the file could not be read (its XML is damaged)");
}

TEST(OoxmlTableTest, Markdown) {
  EXPECT_EQ(table({{"a", "b"}, {"c"}}), "| a | b |\n| --- | --- |\n| c |  |");
  EXPECT_EQ(table({{" x | y "}, {"line1\nline2"}}), "| x \\| y |\n| --- |\n| line1<br>line2 |");
  EXPECT_EQ(table({{"a\r\nb"}}), "| a\r<br>b |\n| --- |");  // a CR stays
  std::string cell;
  append_table_cell(cell, " a\r\nb\nc ", true);  // unless CR LF counts as one
  EXPECT_EQ(cell, "a<br>b<br>c");
  EXPECT_EQ(table({{}}), "|  |\n| --- |");
  EXPECT_EQ(table({{"\xE2\x80\x83wide space\xC2\xA0"}}), "| wide space |\n| --- |");  // Unicode white space trimmed
}

TEST(XmlReaderTest, TokensAndDepth) {
  xml::Reader r("<a x='1'><b/>t</a>");
  EXPECT_EQ(r.next(), xml::Token::Start);
  EXPECT_EQ(r.name(), "a");
  EXPECT_EQ(r.depth(), 1u);
  xml::Attributes attrs(r.attributes());
  std::string_view k, v;
  ASSERT_TRUE(attrs.next(k, v));
  EXPECT_EQ(k, "x");
  EXPECT_EQ(v, "1");
  EXPECT_FALSE(attrs.next(k, v));
  EXPECT_EQ(r.next(), xml::Token::Empty);
  EXPECT_EQ(r.depth(), 1u);
  EXPECT_EQ(r.next(), xml::Token::Text);
  EXPECT_EQ(r.text(), "t");
  EXPECT_EQ(r.next(), xml::Token::End);
  EXPECT_EQ(r.next(), xml::Token::Eof);

  // Many comments in a row are skipped without recursion.
  std::string comments;
  for (int i = 0; i < 200000; ++i) comments += "<!---->";
  comments += "<z/>";
  xml::Reader many(comments);
  EXPECT_EQ(many.next(), xml::Token::Empty);
}

}  // namespace
}  // namespace kelp_docs::types::ooxml
