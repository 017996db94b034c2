#include "config/yaml_emit.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "text/json.h"

namespace kelp_config {
namespace {

TEST(YamlBlock, Layout) {
  const auto v = *kelp_text::json::parse(
      R"({"version":1,"proxy":{"listen":"127.0.0.1","on":true},"empty":{},"none":[],"n":null,)"
      R"("hosts":["claude.ai","yes","a b","-x"],"s":"line\nnext \"q\" \\ \u0001\u0085","f":0.5,"neg":-3,)"
      R"("url":"https://api.anthropic.com","fmt":"[{TYPE}_{N}]","list":[{"a":1,"b":[]}],"True":"TRUE"})");
  EXPECT_EQ(yaml_block(v),
            "version: 1\n"
            "proxy:\n"
            "  listen: \"127.0.0.1\"\n"
            "  \"on\": true\n"
            "empty: {}\n"
            "none: []\n"
            "\"n\": null\n"
            "hosts:\n"
            "- claude.ai\n"
            "- \"yes\"\n"
            "- \"a b\"\n"
            "- \"-x\"\n"
            "s: \"line\\nnext \\\"q\\\" \\\\ \\x01\\x85\"\n"
            "f: 0.5\n"
            "neg: -3\n"
            "url: https://api.anthropic.com\n"
            "fmt: \"[{TYPE}_{N}]\"\n"
            "list:\n"
            "-\n"
            "  a: 1\n"
            "  b: []\n"
            "\"True\": \"TRUE\"\n");
}

}  // namespace
}  // namespace kelp_config
