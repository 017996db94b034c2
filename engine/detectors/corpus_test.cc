// Recall and precision of the built-in detectors over a fixture that mixes real-format values
// with look-alikes. The fixture marks every value to be found as [[KIND:value]]; the text scanned
// is the fixture without the marks. All findings pass through overlap resolution, as in a scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/detect.h"
#include "engine/rules.h"
#include "engine/rules_file.h"
#include "testing/temp_dir.h"

namespace kelp_engine::detect {
namespace {

struct Finding {
  std::string kind;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator<(const Finding& a, const Finding& b) {
    return std::tie(a.start, a.end, a.kind) < std::tie(b.start, b.end, b.kind);
  }
};

struct Corpus {
  std::string text;
  std::vector<Finding> want;
  std::vector<std::size_t> line_starts;

  std::size_t line_of(std::size_t at) const {
    return static_cast<std::size_t>(std::upper_bound(line_starts.begin(), line_starts.end(), at) - line_starts.begin());
  }
};

Corpus load() {
  const std::string raw = kelp_testing::read_file(kelp_testing::source_dir() / "engine/detectors/testdata/corpus.txt");
  EXPECT_FALSE(raw.empty()) << "corpus fixture missing";
  Corpus c;
  std::istringstream in(raw);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') line.clear();  // keeps line numbers
    c.line_starts.push_back(c.text.size());
    std::size_t at = 0;
    while (true) {
      const std::size_t open = line.find("[[", at);
      if (open == std::string::npos) break;
      const std::size_t colon = line.find(':', open);
      const std::size_t close = line.find("]]", colon);
      EXPECT_TRUE(colon != std::string::npos && close != std::string::npos) << "bad mark in line: " << line;
      if (colon == std::string::npos || close == std::string::npos) break;
      c.text += line.substr(at, open - at);
      const std::string value = line.substr(colon + 1, close - colon - 1);
      c.want.push_back({line.substr(open + 2, colon - open - 2), c.text.size(), c.text.size() + value.size()});
      c.text += value;
      at = close + 2;
    }
    c.text += line.substr(at);
    c.text += '\n';
  }
  return c;
}

// As the engine scans: Markdown emphasis with "_" read as spaces.
std::vector<Finding> scan(const std::vector<std::unique_ptr<Detector>>& set, std::string_view written) {
  std::string text(written);
  for (const auto& [from, to] : emphasis_runs(text)) text.replace(from, to - from, to - from, ' ');
  std::vector<Candidate> all;
  search_all(set, text, all);
  std::vector<Finding> out;
  for (const Candidate& c : resolve(std::move(all))) out.push_back({std::string(c.kind.name()), c.start, c.end});
  return out;
}

// Misses and false hits, grouped by kind, with their lines and texts. Without misses counted (a
// smaller detector set), a finding inside a marked value is no false hit: the address inside a web
// address when web addresses are off, say.
std::string differences(const Corpus& c, const std::vector<Finding>& got, bool count_misses) {
  std::vector<Finding> want = c.want, have;
  for (const Finding& f : got) {
    const bool inside = std::any_of(c.want.begin(), c.want.end(), [&](const Finding& w) {
      return w.start <= f.start && f.end <= w.end && (w.start != f.start || w.end != f.end);
    });
    if (count_misses || !inside) have.push_back(f);
  }
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  std::vector<Finding> missed, extra;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missed));
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::map<std::string, std::string> by_kind;
  auto note = [&](const char* what, const Finding& f) {
    by_kind[f.kind] += std::string("  ") + what + " line " + std::to_string(c.line_of(f.start)) + ": \"" +
                       c.text.substr(f.start, f.end - f.start) + "\"\n";
  };
  if (count_misses) {
    for (const Finding& f : missed) note("missed", f);
  }
  for (const Finding& f : extra) note("false hit", f);
  std::string out;
  for (const auto& [kind, lines] : by_kind) out += kind + ":\n" + lines;
  return out;
}

TEST(Corpus, EveryDetectorFindsWhatItShouldAndNothingElse) {
  const Corpus c = load();
  ASSERT_GT(c.want.size(), 200u);
  RulesFile rules;
  rules.detectors.url.enabled = true;
  rules.detectors.natid.options.locales = {"US", "GB", "DE", "FR", "ES", "IT", "NL", "PL", "RO"};
  rules.detectors.phone.options.regions = {"US", "GB", "DE", "FR"};
  const auto set = build(rules);
  ASSERT_TRUE(set);
  const std::string diff = differences(c, scan(*set, c.text), true);
  EXPECT_EQ(diff, "") << "findings that differ from the fixture's marks:\n" << diff;
}

TEST(Corpus, TheDefaultSetFindsNothingUnmarked) {
  const Corpus c = load();
  const auto set = build(RulesFile{});
  ASSERT_TRUE(set);
  const std::string diff = differences(c, scan(*set, c.text), false);
  EXPECT_EQ(diff, "") << "false hits of the default set:\n" << diff;
}

}  // namespace
}  // namespace kelp_engine::detect
