#include "engine/detectors/card.h"

#include <array>
#include <string>

#include "engine/detectors/scan.h"

namespace kelp_engine::detect::card {

bool luhn(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

namespace {

// The leading `n` digits as a number, or -1 when there are fewer.
int lead(std::string_view d, std::size_t n) {
  if (d.size() < n) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (d[i] - '0');
  return v;
}

bool between(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

bool known_issuer(std::string_view d) {
  const std::size_t k = d.size();
  const int l1 = lead(d, 1), l2 = lead(d, 2), l3 = lead(d, 3), l4 = lead(d, 4);
  if (l1 == 4 && (k == 13 || k == 16 || k == 19)) return true;                    // Visa
  if (k == 16 && (between(l2, 51, 55) || between(l4, 2221, 2720))) return true;  // Mastercard
  if (k == 15 && (l2 == 34 || l2 == 37)) return true;                             // American Express
  if (k >= 16 && k <= 19 && (l4 == 6011 || l2 == 65 || between(l3, 644, 649))) return true;  // Discover
  if (k >= 16 && k <= 19 && between(l4, 3528, 3589)) return true;                // JCB
  if (k >= 14 && k <= 19 && (l2 == 36 || l2 == 38 || l2 == 39 || between(l3, 300, 305))) return true;  // Diners
  if (k >= 16 && k <= 19 && l2 == 62) return true;                                // UnionPay
  if (k >= 12 && k <= 19) {                                                       // Maestro
    for (int p : {5018, 5020, 5038, 5893, 6304, 6759, 6761, 6762, 6763}) {
      if (l4 == p) return true;
    }
  }
  return false;
}

namespace {

bool valid(std::string_view digits) { return luhn(digits) && known_issuer(digits); }

// The byte length of the separator that may stand between two digits at `at` (a space, a
// no-break space or "-"), else 0.
std::size_t separator(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == ' ' || text[at] == '-') return 1;
  return no_break_space_at(text, at);
}

}  // namespace

void Card::find(const ScanText& scan, std::vector<Candidate>& out) const {
  // The pattern is "\d(?:[ \u00A0\u202F\-]?\d){12,18}": a digit, then up to 18 more, each optionally after
  // one separator. Its greedy match is simply the longest such chain, capped at 19 digits, so it
  // is followed here by hand; a start that reaches fewer than 13 digits leaves every later start
  // in the same chain short as well, and the scan skips past the chain. A chain is a row of digit
  // runs one separator apart, so most are counted whole, run by run, and only those of 13 digits
  // or more are followed digit by digit.
  const std::string_view text = scan.text();
  // A run held inside a word ends its chain, and no card begins in one. A chain lies within one
  // group of runs (its separators are among the group's), so only groups of 13 digits or more are
  // looked at.
  const std::vector<DigitRun>& runs = scan.large_runs();
  DigitCursor cursor(text, runs);
  for (const NumberGroup& g : scan.large_groups()) {
    if (g.digits < 13) continue;
    const std::size_t stop = runs[g.last].end;
    for (std::size_t p = cursor.next_at_run(g.first); p != npos && p < stop;) {
      std::size_t r = static_cast<std::size_t>(&cursor.run() - runs.data());
      if (p == runs[r].start) {
        std::size_t chain = runs[r].digits;
        while (chain < 13 && r + 1 < runs.size()) {
          const std::size_t sep = separator(text, runs[r].end);
          if (sep == 0 || runs[r + 1].start != runs[r].end + sep) break;
          chain += runs[++r].digits;
        }
        if (chain < 13) {
          p = cursor.next(runs[r].end);
          continue;
        }
      }
      std::array<std::size_t, 19> ends{};  // byte end after each digit of the chain
      std::array<std::size_t, 19> ascii{};  // ASCII digits among the first k+1
      std::string digits;
      std::size_t len = 1;
      digit_at(text, p, &len);
      std::size_t pos = p + len;
      std::size_t count = 0;
      auto take = [&](std::size_t at, std::size_t l) {
        if (l == 1) digits.push_back(text[at]);
        ends[count] = at + l;
        ascii[count] = digits.size();
        ++count;
      };
      take(p, len);
      while (count < 19) {
        const std::size_t q = pos + separator(text, pos);
        if (!digit_at(text, q, &len)) break;
        take(q, len);
        pos = q + len;
      }
      std::size_t next = pos;
      if (count >= 13) {
        const bool start_ok = !word_before(text, p);
        if (start_ok && !word_at(text, pos) && valid(digits)) {
          out.push_back({Source::builtin(), kinds::card(), p, pos, priority::card});
        } else if (start_ok) {
          // The whole run is no card: look for one that it begins with and that ends at a single
          // separator, longest first, so that the digits after it are scanned afresh.
          for (std::size_t k = count - 1; k >= 13; --k) {
            const std::size_t e = ends[k - 1];
            if (separator(text, e) == 0) continue;
            if (valid(std::string_view(digits).substr(0, ascii[k - 1]))) {
              out.push_back({Source::builtin(), kinds::card(), p, e, priority::card});
              next = e;
              break;
            }
          }
        }
      }
      p = cursor.next(next);
    }
  }
}

}  // namespace kelp_engine::detect::card
