#include "text/quote.h"

#include <gtest/gtest.h>

namespace kelp_text {
namespace {

TEST(Quote, EscapesControlsAndBoundsTheLength) {
  struct Case {
    std::string in;
    std::string quoted, ticked, escaped;
  };
  const std::string hundred(100, 'a');
  const Case cases[] = {
      {"plain", "\"plain\"", "`plain`", "plain"},
      {"a\"b`c\\", "\"a\\\"b`c\\\\\"", "`a\"b\\`c\\\\`", "a\"b`c\\\\"},
      {"\x1b[31mred\nnext\r\t\x7f", "\"\\u{1b}[31mred\\nnext\\r\\t\\u{7f}\"", "`\\u{1b}[31mred\\nnext\\r\\t\\u{7f}`",
       "\\u{1b}[31mred\\nnext\\r\\t\\u{7f}"},
      {std::string("a\0b", 3), "\"a\\0b\"", "`a\\0b`", "a\\0b"},
      {hundred, "\"" + hundred + "\"", "`" + hundred + "`", hundred},
      {hundred + "b", "\"" + hundred + "…\"", "`" + hundred + "…`", hundred + "…"},
      // A cut never splits a character: "é" is two bytes at 99 and 100.
      {std::string(99, 'a') + "é", "\"" + std::string(99, 'a') + "…\"", "`" + std::string(99, 'a') + "…`",
       std::string(99, 'a') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kelp_text::quoted(c.in), c.quoted);
    EXPECT_EQ(ticked(c.in), c.ticked);
    EXPECT_EQ(escaped(c.in), c.escaped);
  }
  EXPECT_LT(kelp_text::quoted(std::string(10u << 20, '\n')).size(), 300u);
}

}  // namespace
}  // namespace kelp_text
