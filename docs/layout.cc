#include "docs/layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "docs/layout_text.h"

namespace kelp_docs::layout {
namespace {

// Thresholds, in units of a font size unless said otherwise.
constexpr float kNewLineRise = 0.7f;     // baseline change that ends a line
constexpr float kTabGap = 1.2f;          // horizontal gap written as a tab
constexpr float kSpaceGap = 0.25f;       // horizontal gap written as a space
constexpr float kTopBand = 0.92f;        // of the page height
constexpr float kBottomBand = 0.08f;     // of the page height
constexpr std::size_t kScannedChars = 20;
constexpr std::size_t kHeadingMaxChars = 200;
constexpr float kH1 = 1.8f, kH2 = 1.4f, kH3 = 1.15f;  // of the body size
constexpr float kSameSize = 0.15f;
constexpr float kLineGap = 1.7f;
constexpr float kTableGap = 3.0f;
constexpr float kColumnReach = 3.0f;
constexpr float kShortBySize = 6.0f;
constexpr float kShortByWidth = 0.3f;  // of the column width
constexpr std::size_t kDirectColumnScan = 32;  // blocks up to this many lines are scanned directly

float larger(float a, float b) { return a < b ? b : a; }
// Minimum and maximum that skip NaN (NaN only when both are).
float min_num(float a, float b) { return std::fmin(a, b); }
float max_num(float a, float b) { return std::fmax(a, b); }

// IEEE 754 total order as a signed integer key.
std::int32_t total_order_key(float f) {
  auto i = std::bit_cast<std::int32_t>(f);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

bool has_tab(const std::string& s) { return s.find('\t') != std::string::npos; }

// ---- lines ------------------------------------------------------------------------------------

struct Kept {
  Line line;
  bool band = false;  // in the top or bottom margin band
};

}  // namespace

std::optional<Line> build_line(std::span<const Glyph> run) {
  std::size_t first = 0;
  while (first < run.size() && is_space(run[first].ch)) ++first;
  if (first == run.size()) return std::nullopt;

  Line line;
  std::vector<float> sizes;
  const Glyph* prev = nullptr;
  bool space_between = false;
  double baseline_sum = 0;
  float left = NAN, right = NAN, top = NAN, bottom = NAN;
  for (std::size_t i = first; i < run.size(); ++i) {
    const Glyph& g = run[i];
    if (is_space(g.ch)) {
      space_between = true;
      continue;
    }
    if (prev) {
      const float gap = g.left - prev->right;
      const float c = larger(larger(g.size, prev->size), 1.0f);
      if (gap > kTabGap * c) line.text.push_back('\t');
      else if (space_between || gap > kSpaceGap * c) line.text.push_back(' ');
    }
    append_utf8(line.text, g.ch);
    sizes.push_back(g.size);
    baseline_sum += g.baseline;
    left = min_num(left, g.left);
    right = max_num(right, g.right);
    top = max_num(top, g.top);
    bottom = min_num(bottom, g.bottom);
    prev = &g;
    space_between = false;
  }
  auto mid = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), mid, sizes.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  line.size = *mid;
  line.left = left;
  line.right = right;
  line.top = top;
  line.bottom = bottom;
  line.baseline = static_cast<float>(baseline_sum / static_cast<double>(sizes.size()));
  return line;
}

std::vector<Line> page_lines(std::span<const Glyph> glyphs) {
  std::vector<Line> lines;
  std::vector<Glyph> run;
  const Glyph* last_ink = nullptr;  // last non-white-space glyph of the run
  auto flush = [&] {
    if (std::optional<Line> l = build_line(run)) lines.push_back(std::move(*l));
    run.clear();
    last_ink = nullptr;
  };
  for (const Glyph& g : glyphs) {
    if (g.ch == U'\n') {
      flush();
      continue;
    }
    if (g.ch == U'\r') continue;
    if (!is_space(g.ch)) {
      if (last_ink && std::fabs(last_ink->baseline - g.baseline) > kNewLineRise * larger(last_ink->size, g.size))
        flush();
      last_ink = &g;
    }
    run.push_back(g);
  }
  flush();
  return lines;
}

// ---- joining ----------------------------------------------------------------------------------

namespace {

// The lines of a block whose `left` lies within reach of a given line's `left`, and the largest
// `right` among them. Large blocks answer from the lines sorted by `left` and a max tree over
// them, so a block of many lines is never compared pairwise.
class ColumnEdges {
 public:
  explicit ColumnEdges(std::span<const Line> lines) : lines_(lines) {
    if (lines.size() <= kDirectColumnScan) return;
    for (const Line& l : lines)
      if (!std::isnan(l.left)) sorted_.push_back({l.left, l.right});
    std::sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) { return a.left < b.left; });
    n_ = sorted_.size();
    tree_.assign(2 * n_, NAN);
    for (std::size_t i = 0; i < n_; ++i) tree_[n_ + i] = sorted_[i].right;
    for (std::size_t i = n_; i-- > 1;) tree_[i] = max_num(tree_[2 * i], tree_[2 * i + 1]);
  }

  // The largest right among `prev` and every line whose left is within 3 x prev.size of prev.left.
  float edge(const Line& prev) const {
    const double reach = static_cast<double>(kColumnReach) * prev.size;
    const double lo = prev.left - reach, hi = prev.left + reach;
    float best = prev.right;
    if (!(lo <= hi)) return best;
    if (lines_.size() <= kDirectColumnScan) {
      for (const Line& l : lines_)
        if (lo <= l.left && l.left <= hi) best = max_num(best, l.right);
      return best;
    }
    auto first = std::lower_bound(sorted_.begin(), sorted_.end(), lo,
                                  [](const Entry& e, double v) { return e.left < v; });
    auto last = std::upper_bound(sorted_.begin(), sorted_.end(), hi,
                                 [](double v, const Entry& e) { return v < e.left; });
    std::size_t l = static_cast<std::size_t>(first - sorted_.begin()) + n_;
    std::size_t r = static_cast<std::size_t>(last - sorted_.begin()) + n_;
    for (; l < r; l >>= 1, r >>= 1) {
      if (l & 1) best = max_num(best, tree_[l++]);
      if (r & 1) best = max_num(best, tree_[--r]);
    }
    return best;
  }

 private:
  struct Entry {
    float left, right;
  };
  std::span<const Line> lines_;
  std::vector<Entry> sorted_;
  std::vector<float> tree_;
  std::size_t n_ = 0;
};

bool digit_or_sign(char32_t c) { return is_digit(c) || c == '(' || c == ')' || c == '+' || c == '-'; }

// The text being built, with what the line-end hyphen rule asks of its last word kept up to date
// as text is appended, so that a block without white space is not rescanned at every joint.
class Joined {
 public:
  void append(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const char32_t c = next_char(s, i);
      if (is_space(c)) word_blocked_ = false;
      else if (c == '@' || c == '.' || c == '/' || is_digit(c)) word_blocked_ = true;
    }
    text_.append(s);
  }
  void push(char c) { append(std::string_view(&c, 1)); }
  void drop_last_byte() { text_.pop_back(); }
  const std::string& text() const { return text_; }
  // The last word (after the last white space) holds an at sign, full stop, slash or digit.
  bool word_blocked() const { return word_blocked_; }

 private:
  std::string text_;
  bool word_blocked_ = false;
};

}  // namespace

std::string join_lines(std::span<const Line> lines) {
  if (lines.empty()) return {};
  ColumnEdges edges(lines);
  Joined out;
  out.append(lines[0].text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const Line& prev = lines[i - 1];
    const Line& cur = lines[i];

    bool short_line = false;
    const std::optional<char32_t> prev_last = last_char(prev.text), cur_first = first_char(cur.text);
    const bool numeric_run = prev_last && cur_first && digit_or_sign(*prev_last) && digit_or_sign(*cur_first);
    if (!numeric_run && prev.right > cur.left) {
      const float edge = edges.edge(prev);
      short_line = edge - prev.right > larger(kShortBySize * prev.size, kShortByWidth * (edge - prev.left));
    }
    const bool tabs = has_tab(prev.text) || has_tab(cur.text);

    bool separator = true;
    const std::string& so_far = out.text();
    if (!so_far.empty() && so_far.back() == '-') {
      const std::string_view before(so_far.data(), so_far.size() - 1);
      const std::optional<char32_t> ch_before = last_char(before);
      if (tabs) {
        out.push('\n');
        separator = false;
      } else if (!ch_before || is_space(*ch_before)) {
        // a lone dash: the ordinary separator follows
      } else {
        separator = false;
        if (is_lower(*ch_before) && !out.word_blocked() && cur_first && is_lower(*cur_first)) out.drop_last_byte();
      }
    }
    if (separator) out.push(short_line || tabs ? '\n' : ' ');
    out.append(cur.text);
  }
  return out.text();
}

// ---- pages ------------------------------------------------------------------------------------

namespace {

struct Block {
  Kind kind;
  int level;  // 1 to 3 for a heading
  std::size_t first, count;
};

// Removes running headers, footers and page numbers from the margin bands of every page.
void drop_running_lines(std::vector<std::vector<Kept>>& pages, std::size_t page_count) {
  std::unordered_map<std::string, std::size_t> pages_with;
  std::vector<std::vector<std::string>> shapes(pages.size());
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::vector<std::string>& seen = shapes[p];
    for (const Kept& k : pages[p])
      if (k.band) seen.push_back(shape(k.line.text));
    std::vector<std::string> unique = seen;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    for (std::string& s : unique) ++pages_with[std::move(s)];
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::size_t band_index = 0;
    std::erase_if(pages[p], [&](const Kept& k) {
      if (!k.band) return false;
      const std::string& s = shapes[p][band_index++];
      if (is_page_number(k.line.text)) return true;
      const std::size_t n = pages_with[s];
      return n >= 2 && 2 * n >= page_count;
    });
  }
}

std::int32_t size_key(float size) {
  const float k = std::round(size * 2.0f);
  if (std::isnan(k)) return 0;
  if (k >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (k <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(k);
}

float body_size(const std::vector<std::vector<Kept>>& pages) {
  std::unordered_map<std::int32_t, std::size_t> totals;
  for (const auto& page : pages)
    for (const Kept& k : page) totals[size_key(k.line.size)] += char_count(k.line.text);
  if (totals.empty()) return 10.0f;
  std::int32_t best = 0;
  std::size_t best_total = 0;
  bool first = true;
  for (const auto& [key, total] : totals) {
    if (first || total > best_total || (total == best_total && key < best)) {
      best = key;
      best_total = total;
      first = false;
    }
  }
  return static_cast<float>(best) * 0.5f;
}

int heading_level(const Line& line, float body) {
  if (char_count(line.text) > kHeadingMaxChars) return 0;
  const float ratio = line.size / body;
  if (ratio >= kH1) return 1;
  if (ratio >= kH2) return 2;
  if (ratio >= kH3) return 3;
  return 0;
}

bool ends_sentence(const std::string& text) {
  return !text.empty() && (text.back() == '!' || text.back() == '.' || text.back() == ':' || text.back() == '?');
}

bool continues(const Line& prev, const Line& line) {
  const float m = larger(prev.size, line.size);
  if (!(std::fabs(prev.size - line.size) <= kSameSize * m)) return false;
  const float gap = prev.baseline - line.baseline;
  if (gap > 0) return gap < kLineGap * m || (has_tab(prev.text) && has_tab(line.text) && gap < kTableGap * m);
  const std::optional<char32_t> first = first_char(line.text);
  return line.left > prev.right && !ends_sentence(prev.text) && first && is_lower(*first);
}

std::vector<Block> blocks(const std::vector<Line>& lines, float body) {
  std::vector<Block> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    Kind kind = Kind::Paragraph;
    int level = heading_level(line, body);
    bool starts_block = true;
    if (level > 0) kind = Kind::Heading;
    else if (list_item(line.text) || starts_numbered(line.text)) kind = Kind::ListItem;
    else starts_block = false;

    const bool cont = i > 0 && continues(lines[i - 1], line);
    bool join = false;
    if (!out.empty()) {
      const Block& last = out.back();
      if (last.kind != Kind::Heading) join = cont && !starts_block;
      else join = cont && kind == Kind::Heading && level == last.level;
    }
    if (join) ++out.back().count;
    else out.push_back({kind, level, i, 1});
  }
  return out;
}

std::string render(const Block& b, std::span<const Line> lines) {
  std::string text = join_lines(lines.subspan(b.first, b.count));
  if (b.kind == Kind::Heading) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return std::string(static_cast<std::size_t>(b.level), '#') + " " + text;
  }
  if (b.kind == Kind::ListItem) {
    if (std::optional<std::string_view> rest = list_item(text)) return "- " + std::string(*rest);
  }
  return text;
}

bool tight_item(const std::string& text) { return text.starts_with("- ") || starts_numbered(text); }

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

Result markdown(std::span<const Page> pages) {
  Result result;
  std::vector<std::vector<Kept>> kept(pages.size());
  std::size_t read_pages = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const Page& page = pages[p];
    if (page.unreadable) continue;
    ++read_pages;
    const float h = page.height;
    for (Line& l : page_lines(page.glyphs)) {
      const bool band = h > 0 && (l.top > kTopBand * h || l.bottom < kBottomBand * h);
      kept[p].push_back({std::move(l), band});
    }
  }
  drop_running_lines(kept, read_pages);
  const float body = body_size(kept);

  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (p > 0) result.markdown += kPageBreak;
    const Page& page = pages[p];
    if (page.unreadable) {
      result.markdown += kUnreadableNote;
      ++result.unreadable_pages;
      continue;
    }
    std::vector<Line> lines;
    lines.reserve(kept[p].size());
    std::size_t ink = 0;
    for (Kept& k : kept[p]) {
      ink += ink_count(k.line.text);
      lines.push_back(std::move(k.line));
    }
    if (ink < kScannedChars && page.images > 0) {
      result.markdown += kScannedNote;
      ++result.scanned_pages;
      continue;
    }
    std::string text;
    bool prev_item = false;
    bool first = true;
    for (const Block& b : blocks(lines, body)) {
      const std::string r = render(b, lines);
      const bool item = tight_item(r);
      if (!first) text += prev_item && item ? "\n" : "\n\n";
      text += r;
      prev_item = item;
      first = false;
    }
    if (page.images > 0) {
      if (!text.empty()) text += "\n\n";
      text += page.images == 1 ? std::string("[1 image on this page not included.]")
                               : "[" + std::to_string(page.images) + " images on this page not included.]";
      result.images_dropped = add_saturating(result.images_dropped, page.images);
    }
    result.markdown += text;
  }
  return result;
}

}  // namespace kelp_docs::layout
