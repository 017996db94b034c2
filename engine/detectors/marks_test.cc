#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/builtin_detectors.h"
#include "engine/detect.h"
#include "engine/detectors/detector_testing.h"

namespace kelp_engine {
namespace {

// The marks are read 16 or 32 bytes at a time, then byte by byte at the end of the text; a value
// must be found wherever it falls across those blocks, and a mark's neighbours are read across
// them too.
std::string filler(std::size_t n) {
  static const std::string kWords = "the plan is ready now ";
  std::string s;
  while (s.size() < n) s += kWords;
  s.resize(n);
  if (n > 0) s.back() = ' ';
  return s;
}

struct Value {
  const char* kind;
  std::string text;
};

const Value kValues[] = {
    {"EMAIL", "anna.kim@example.com"},
    {"EMAIL", "anna%40example.com"},
    {"URL", "https://docs.example.org/page"},
    {"IP", "2a02:1f0a:b3c::7e"},
    {"SECRET", "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx"},
    {"SECRET", "sk-proj-Abc123Def456Ghi789Jkl0"},
    {"SECRET", "glpat-xYz0123456789AbCdEfGh"},
    {"SECRET", "xoxb-1234567890-abcdefABCDEF"},
    {"SECRET", "ghp_0123456789abcdefghijABCDEFGHIJ0123456789"},
    {"SECRET", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123"},
    {"SECRET", "sk_live_0123456789abcdefABCD"},
    {"SECRET", "npm_0123456789abcdefghijABCDEFGHIJ012345"},
    {"SECRET", "AKIAIOSFODNN7EXAMPLE"},
    {"SECRET", "AIzaSyA1234567890abcdefghijklmnopqrstuv"},
    {"SECRET", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"},
    {"SECRET", "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX"},
    {"SECRET", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----"},
    {"SECRET", "n9TqL2vX8pR4wK7z"},  // assigned below, after "password="
};

std::vector<std::unique_ptr<Detector>> detectors() {
  std::vector<std::unique_ptr<Detector>> v;
  v.push_back(make_email_detector());
  v.push_back(make_url_detector());
  v.push_back(make_ip_detector(true));
  v.push_back(make_secret_detector());
  return v;
}

TEST(Marks, ValuesAreFoundAtEveryOffsetAcrossBlocks) {
  const auto set = detectors();
  for (const Value& v : kValues) {
    SCOPED_TRACE(v.text);
    const std::string value = v.text == "n9TqL2vX8pR4wK7z" ? "password=" + v.text : v.text;
    for (std::size_t before = 0; before <= 70; ++before) {
      for (const char* after : {"", " ", ", and the text goes on past one more block"}) {
        const std::string text = filler(before) + value + after;
        SCOPED_TRACE(text);
        std::vector<Candidate> out;
        search_all(set, text, out);
        std::vector<detect::testing::Found> got;
        for (const Candidate& c : resolve(out)) {
          got.push_back({std::string(c.kind.name()), c.start, c.end, text.substr(c.start, c.end - c.start)});
        }
        EXPECT_EQ(got, detect::testing::expected(v.kind, text, {v.text}));
      }
    }
  }
}

TEST(Marks, ListAtSignsAndSeparatorsAtEveryOffset) {
  // Marks side by side, at the text's ends and a block's, and look-alikes that are none.
  const std::string pieces[] = {"@", "%40", "%4", "%", ":", "=", "://", "@@", "a", "\u00e9", "40"};
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before <= 66; ++before) {
      const std::string text = std::string(before, 'x') + piece + piece + std::string(before % 7, 'y');
      SCOPED_TRACE(text);
      std::vector<std::size_t> at_signs, separators;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@' || text.compare(i, 3, "%40") == 0) at_signs.push_back(i);
        if (text[i] == ':' || text[i] == '=') separators.push_back(i);
      }
      const ScanText scan(text);
      EXPECT_EQ(scan.marks().at_signs, at_signs);
      EXPECT_EQ(scan.marks().separators, separators);
    }
  }
}

}  // namespace
}  // namespace kelp_engine
