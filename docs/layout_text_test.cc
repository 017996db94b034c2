#include "docs/layout_text.h"

#include <gtest/gtest.h>

namespace kelp_docs::layout {
namespace {

TEST(LayoutTextTest, PageNumbers) {
  struct Case {
    std::string_view text;
    bool page_number;
  };
  const Case cases[] = {
      {"7", true},           {"- 7 -", true},        {"Page 7", true},        {"page 7 of 12", true},
      {"7 of 12", true},     {"PAGE 3 OF 10", true}, {"\u2013 12 \u2013", true}, {"  Page  4 ", true},
      {"Page vii", false},   {"7/12", false},        {"page", false},         {"7 of", false},
      {"", false},           {"of 7", false},        {"7 of 12 of", false},   {"12a", false},
      {"7  of 12", false},  // the first part is not trimmed again
      {"7 of  12 ", true},   // later parts are
      {"Pages 7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_page_number(c.text), c.page_number);
  }
}

TEST(LayoutTextTest, NumberedItems) {
  const std::string_view yes[] = {"1. Intro", "12) x", "123. x", "9) "};
  const std::string_view no[] = {"1234. x", "1.5", "1.", "a) x", "1.x", "", ". x", "1 . x"};
  for (std::string_view t : yes) EXPECT_TRUE(starts_numbered(t)) << t;
  for (std::string_view t : no) EXPECT_FALSE(starts_numbered(t)) << t;
}

TEST(LayoutTextTest, Bullets) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> rest;
  };
  const Case cases[] = {
      {"\u2022 one", "one"},   {"-\tx", "x"},        {"* ", ""},          {"\u27a2 a", "a"},
      {"\u2013  b", "b"},      {"\u25e6 c d", "c d"}, {"\u2022one", std::nullopt}, {"x y", std::nullopt},
      {"", std::nullopt},      {"\u2022", std::nullopt}, {"+ x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(list_item(c.text), c.rest);
  }
}

TEST(LayoutTextTest, ShapesAndCharacterClasses) {
  EXPECT_EQ(shape("Page 3 of 10"), shape("page 4 of 10"));
  EXPECT_EQ(shape("Annual REPORT 2024 \u00c9"), "annual report #### \u00c9");
  for (char32_t c : {U'a', U'z', U'\u00df', U'\u00aa', U'\u00e9', U'\u03b1'}) EXPECT_TRUE(is_lower(c)) << int(c);
  for (char32_t c : {U'A', U'1', U'-', U'\u00c9', U'\u00a9', char32_t(0x110000)}) EXPECT_FALSE(is_lower(c)) << int(c);
  EXPECT_TRUE(is_space(U'\u3000'));
  EXPECT_TRUE(is_space(U'\u0085'));
  EXPECT_FALSE(is_space(U'\u200b'));  // zero-width space is not White_Space
  EXPECT_EQ(char_count("a\u00e9\U0001F600"), 3u);
  EXPECT_EQ(ink_count(" a b\u00a0c "), 3u);
  EXPECT_EQ(last_char("ab\u00e9"), U'\u00e9');
  EXPECT_EQ(last_char("ab\xc3"), U'\ufffd');
}

}  // namespace
}  // namespace kelp_docs::layout
