#include "docs/format.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "docs/formats.h"

namespace kelp_docs {
namespace {

using types::pdf::PDF;
using types::text::CODE;
using types::text::DATA;
using types::text::PLAIN;

TEST(FormatTest, MatchesNameByExtensionOrDotName) {
  struct Case {
    std::string_view name;
    const Format* format;  // the one format that should match, or none
  };
  const Case cases[] = {
      {"Report.PDF", &PDF},
      {"C:\\files\\notes.md", &PLAIN},
      {"dir/sub/Data.JSON", &DATA},
      {".env", &DATA},
      {".env.local", &DATA},  // dot-name env
      {"archive.tar.cfg", &DATA},
      {"main.CC", &CODE},
      {"RÉSUMÉ.PDF", &PDF},  // lower-cased beyond ASCII
      {".gitignore", nullptr},
      {"Makefile", nullptr},
      {"archive.", nullptr},  // trailing dot
      {".", nullptr},
      {"", nullptr},
      {"notes.md/", nullptr},  // empty last component
      {"pdf", nullptr},
      {".pdf", &PDF},  // dot-name
  };
  const Format* all[] = {&PDF, &PLAIN, &DATA, &CODE};
  for (const Case& c : cases) {
    for (const Format* f : all) {
      SCOPED_TRACE(std::string(c.name) + " as " + std::string(f->name));
      EXPECT_EQ(f->matches_name(c.name), f == c.format);
    }
  }
}

TEST(FormatTest, BuiltinFormatsDescribeTheirKinds) {
  const Format* all[] = {&PDF, &types::docx::DOCX, &types::xlsx::XLSX, &types::pptx::PPTX, &PLAIN, &DATA, &CODE};
  const std::string_view names[] = {"pdf", "docx", "xlsx", "pptx", "text", "data", "code"};
  const bool guards[] = {true, true, true, true, false, false, false};
  const std::size_t extensions[] = {1, 1, 2, 4, 14, 17, 64};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(all[i]->name, names[i]);
    EXPECT_EQ(all[i]->guard, guards[i]);
    EXPECT_EQ(all[i]->extensions.size(), extensions[i]);
    EXPECT_FALSE(all[i]->mime_types.empty());
  }
  EXPECT_EQ(PDF.label, "PDF");
  EXPECT_EQ(PLAIN.label, "Plain text and Markdown");
  EXPECT_EQ(CODE.extensions.back(), "cmd");
  EXPECT_EQ(types::xlsx::XLSX.mime_types[1], "application/vnd.ms-excel.sheet.macroEnabled.12");
  EXPECT_EQ(boost::json::serialize(boost::json::value(to_json(PDF))),
            R"({"name":"pdf","label":"PDF","extensions":["pdf"],"mime_types":["application/pdf"],"guard":true})");
}

}  // namespace
}  // namespace kelp_docs
