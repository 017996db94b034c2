#include "app/pages.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace kelp_app {
namespace {

TEST(Pages, FolderServesFilesAndTheAppForItsRoutes) {
  kelp_testing::TempDir dir;
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>index</p>";
  std::ofstream(dir / "assets" / "app.js") << "js";
  std::ofstream(dir.path().parent_path() / "kelp-outside.txt") << "secret";
  struct Case {
    std::string path;
    std::optional<std::string> body;
    std::string type;
  };
  const Case cases[] = {
      {"/", "<p>index</p>", "text/html; charset=utf-8"},
      {"/assets/app.js", "js", "text/javascript; charset=utf-8"},
      {"/rules", "<p>index</p>", "text/html; charset=utf-8"},
      {"/assets/missing.js", std::nullopt, ""},
      {"/../kelp-outside.txt", "<p>index</p>", "text/html; charset=utf-8"},
      {"/assets/../../kelp-outside.txt", std::nullopt, ""},
      {"//assets//app.js", std::nullopt, ""},
  };
  const std::optional<std::filesystem::path> folder = dir.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto page = pages::find(c.path, folder);
    ASSERT_EQ(page.has_value(), c.body.has_value());
    if (!page) continue;
    EXPECT_EQ(page->body, *c.body);
    EXPECT_EQ(page->type, c.type);
  }
  std::filesystem::remove(dir.path().parent_path() / "kelp-outside.txt");
}

// The program's own front-end, when the build carries one.
TEST(Pages, ProgramServesItsIndex) {
  auto index = pages::find("/", std::nullopt);
  if (!index) GTEST_SKIP() << "built without the front-end";
  EXPECT_NE(index->body.find("<html"), std::string::npos);
  EXPECT_EQ(pages::find("/dashboard", std::nullopt)->body, index->body);
  EXPECT_FALSE(pages::find("/assets/none.js", std::nullopt));
}

}  // namespace
}  // namespace kelp_app
