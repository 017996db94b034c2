#include "bench/chat_body.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <random>
#include <string_view>
#include <vector>

#include "text/json.h"

namespace kelp_bench {

namespace bj = boost::json;

namespace {

// About this many distinct values per MiB, each written about this many times on average.
constexpr std::size_t kValuesPerMiB = 420;
constexpr double kMentionsPerValue = 2.5;

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

constexpr std::array<std::string_view, 64> kWords = {
    "the",     "of",        "and",      "to",     "in",     "a",        "is",       "that",    "for",     "it",
    "as",      "with",      "be",       "on",     "not",    "this",     "are",      "or",      "from",    "at",
    "which",   "but",       "have",     "an",     "they",   "you",      "we",       "can",     "if",      "more",
    "when",    "will",      "would",    "please", "check",  "customer", "invoice",  "account", "deploy",  "server",
    "request", "error",     "function", "return", "value",  "config",   "database", "migrate", "release", "schedule",
    "meeting", "quarterly", "report",   "draft",  "review", "résumé",   "naïve",    "café",    "Zürich",  "München",
    "données", "problème",  "test",     "update"};

constexpr std::array<std::string_view, 10> kFirst = {"anna",  "bruno", "carla", "dmitri", "eve",
                                                     "farid", "greta", "li",    "noor",   "olga"};
constexpr std::array<std::string_view, 10> kLast = {"schmidt", "rossi", "nguyen", "okafor", "larsen",
                                                    "dubois",  "kim",   "garcia", "novak",  "haddad"};
constexpr std::array<std::string_view, 6> kHosts = {"example.com",     "mail.example.org", "corp.example.net",
                                                    "uni.example.edu", "acme.example",     "shop.example.co.uk"};

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
  template <class A>
  auto pick(const A& a) {
    return a[below(a.size())];
  }
  std::string chars(std::string_view set, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(set[below(set.size())]);
    return s;
  }
  std::string number(std::size_t lo, std::size_t hi) { return std::to_string(lo + below(hi - lo + 1)); }
  std::string padded(std::size_t value, std::size_t width) {
    std::string s = std::to_string(value);
    return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
  }

  std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      std::string w(pick(kWords));
      if (i == 0) w[0] = static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 32 : w[0]);
      out += w;
      out += i + 1 == n ? ". " : " ";
    }
    return out;
  }

  // ---- the sensitive values ----

  std::string email() {
    return std::string(pick(kFirst)) + "." + std::string(pick(kLast)) + number(1, 999) + "@" +
           std::string(pick(kHosts));
  }

  std::string phone() {
    switch (below(4)) {
      case 0: return "+44 20 7946 0" + padded(below(1000), 3);
      case 1: return "+1 212 555 " + padded(100 + below(900), 4);
      case 2: return "+49 30 " + number(2000000, 9999999);
      default: return "+33 1 42 " + padded(below(100), 2) + " " + padded(below(100), 2) + " " + padded(below(100), 2);
    }
  }

  std::string card() {
    // Visa, Mastercard (16 digits) or American Express (15), the last digit the Luhn check digit
    static constexpr std::array<std::string_view, 3> kPrefix = {"4", "51", "37"};
    const std::size_t brand = below(kPrefix.size());
    const std::size_t length = brand == 2 ? 15 : 16;
    std::string d(kPrefix[brand]);
    while (d.size() < length - 1) d += chars(kDigits, 1);
    int sum = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      int v = d[d.size() - 1 - i] - '0';
      if (i % 2 == 0) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
      sum += v;
    }
    d.push_back(static_cast<char>('0' + (10 - sum % 10) % 10));
    if (length == 15) return below(2) ? d : d.substr(0, 4) + " " + d.substr(4, 6) + " " + d.substr(10);
    const char sep = below(3) == 0 ? '-' : ' ';
    return below(3) == 0 ? d : d.substr(0, 4) + sep + d.substr(4, 4) + sep + d.substr(8, 4) + sep + d.substr(12);
  }

  std::string iban() {
    // Check digits by ISO 13616: the BBAN, then the country's letters as numbers and "00", mod 97.
    std::string country, bban;
    switch (below(3)) {
      case 0: country = "DE", bban = chars(kDigits, 18); break;
      case 1: country = "GB", bban = chars(kUpper, 4) + chars(kDigits, 14); break;
      default: country = "FR", bban = chars(kDigits, 10) + chars(kUpper, 1) + chars(kDigits, 12); break;
    }
    unsigned mod = 0;
    const auto feed = [&](char c) {
      if (c >= '0' && c <= '9') {
        mod = (mod * 10 + static_cast<unsigned>(c - '0')) % 97;
      } else {
        mod = (mod * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
      }
    };
    for (char c : bban + country + "00") feed(c);
    const std::string whole = country + padded(98 - mod, 2) + bban;
    if (below(2)) return whole;
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); i += 4) grouped += (i ? " " : "") + whole.substr(i, 4);
    return grouped;
  }

  std::string ssn() {
    std::size_t area = 1 + below(899);
    if (area == 666) area = 667;
    return padded(area, 3) + "-" + padded(1 + below(99), 2) + "-" + padded(1 + below(9999), 4);
  }

  std::string secret() {
    switch (below(7)) {
      case 0: return "AKIA" + chars("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 16);
      case 1: return "ghp_" + chars(kAlnum, 36);
      case 2: return "sk-proj-" + chars(kAlnum, 40);
      case 3: return "xoxb-" + chars(kDigits, 12) + "-" + chars(kAlnum, 24);
      case 4: return "glpat-" + chars(kAlnum, 20);
      case 5: return "sk_live_" + chars(kAlnum, 24);
      default: return "AIza" + chars(kAlnum, 35);
    }
  }

  std::string ip() {
    if (below(4) == 0)
      return "2a02:" + chars("0123456789abcdef", 4) + ":" + chars("0123456789abcdef", 3) +
             "::" + chars("123456789abcdef", 2);
    static constexpr std::array<int, 6> kFirstOctet = {81, 85, 145, 185, 198, 212};
    return std::to_string(kFirstOctet[below(kFirstOctet.size())]) + "." + number(1, 254) + "." + number(0, 254) + "." +
           number(1, 254);
  }

  std::string url() {
    static constexpr std::array<std::string_view, 4> kSites = {"intranet.acme.example", "docs.example.org",
                                                               "tickets.corp.example.net", "files.example.com"};
    static constexpr std::array<std::string_view, 4> kPaths = {"tickets", "invoices", "share", "reports"};
    return "https://" + std::string(pick(kSites)) + "/" + std::string(pick(kPaths)) + "/" + number(1000, 99999) +
           "?ref=" + chars(kAlnum, 8);
  }

  std::string value(std::size_t kind) {
    switch (kind % 8) {
      case 0: return email();
      case 1: return phone();
      case 2: return card();
      case 3: return iban();
      case 4: return ssn();
      case 5: return secret();
      case 6: return ip();
      default: return url();
    }
  }

 private:
  std::mt19937 rng_;
};

// The pool of values and the choice of the next one to write: a new one of the pool while
// some are left (most of the time), else one written before.
class Values {
 public:
  Values(Gen& g, std::size_t count) : g_(g) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; pool_.size() < count; ++i) {
      std::string v = g.value(i);
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) {
        seen.push_back(v);
        pool_.push_back(std::move(v));
      }
    }
  }

  const std::string& next() {
    ++written_;
    if (fresh_ < pool_.size() && (fresh_ == 0 || g_.below(5) < 2)) return pool_[fresh_++];
    return pool_[g_.below(fresh_)];
  }
  const std::string& fresh_or_any() {
    ++written_;
    return fresh_ < pool_.size() ? pool_[fresh_++] : pool_[g_.below(fresh_)];
  }
  bool all_written() const { return fresh_ == pool_.size(); }
  std::size_t size() const { return pool_.size(); }
  std::size_t written() const { return written_; }

 private:
  Gen& g_;
  std::vector<std::string> pool_;
  std::size_t fresh_ = 0, written_ = 0;
};

// The pieces of text a conversation is made of, each about `budget` bytes, with a value every
// `gap` bytes or so.
class Writer {
 public:
  Writer(Gen& g, Values& v, std::size_t gap) : g_(g), v_(v), gap_(gap) {}

  // Is a value due after `written` more bytes?
  bool due(std::size_t written) {
    since_ += written;
    if (since_ < gap_) return false;
    since_ = g_.below(gap_ / 2);
    return true;
  }

  std::string prose(std::size_t budget) {
    std::string out;
    while (out.size() < budget) {
      const std::string s = g_.words(6 + g_.below(14));
      out += s;
      if (due(s.size())) out += "Contact: " + v_.next() + ". ";
      if (g_.one_in(8)) out += "\n\n";
    }
    return out;
  }

  std::string code(std::size_t budget) {
    std::string out = "```python\nimport os\nimport requests\n\n";
    while (out.size() < budget) {
      const std::size_t before = out.size();
      switch (g_.below(5)) {
        case 0:
          out += "def handle_" + g_.number(1, 9999) +
                 "(request, session):\n    total = 0\n    for item in request.items:\n"
                 "        total += item.price * " +
                 g_.number(1, 99) + "\n    return session.commit(total)\n\n";
          break;
        case 1: out += "DIGEST = \"" + g_.chars("0123456789abcdef", 64) + "\"\n"; break;
        case 2: out += "BLOB = \"" + g_.chars(kAlnum, 40 + g_.below(120)) + "==\"\n"; break;
        case 3: out += "TIMEOUT_MS = " + g_.number(100, 60000) + "  # " + g_.words(4) + "\n"; break;
        default:
          out += "    if not response.ok:\n        raise RuntimeError(f\"status {response.status_code}\")\n";
          break;
      }
      if (due(out.size() - before)) {
        if (g_.below(2)) {
          out += "API_KEY = os.environ.get(\"SERVICE_KEY\", \"" + v_.next() + "\")\n";
        } else {
          out += "NOTIFY = \"" + v_.next() + "\"\n";
        }
      }
    }
    return out + "```\n";
  }

  std::string log(std::size_t budget) {
    std::string out;
    static constexpr std::array<std::string_view, 4> kLevel = {"INFO", "WARN", "DEBUG", "ERROR"};
    while (out.size() < budget) {
      const std::size_t before = out.size();
      out += "2026-11-" + g_.padded(1 + g_.below(28), 2) + "T" + g_.padded(g_.below(24), 2) + ":" +
             g_.padded(g_.below(60), 2) + ":" + g_.padded(g_.below(60), 2) + "." + g_.padded(g_.below(1000), 3) + "Z " +
             std::string(g_.pick(kLevel)) + " [worker-" + g_.number(1, 16) + "] ";
      out += g_.one_in(3) ? "GET /api/v2/orders/" + g_.number(10000, 99999) + " 200 " + g_.number(1, 900) + "ms"
                          : g_.words(5 + g_.below(6));
      if (due(out.size() - before)) out += " client=" + v_.next();
      out += "\n";
    }
    return out;
  }

  std::string table(std::size_t budget) {
    std::string out = "| id | name | contact | amount | status |\n|---|---|---|---|---|\n";
    while (out.size() < budget) {
      const std::size_t before = out.size();
      out +=
          "| " + g_.number(1, 99999) + " | " + std::string(g_.pick(kFirst)) + " " + std::string(g_.pick(kLast)) + " | ";
      out += due(40) ? v_.next() : std::string("-");
      out += " | " + g_.number(1, 9999) + "." + g_.padded(g_.below(100), 2) + " | " +
             (g_.one_in(3) ? "overdue" : "paid") + " |\n";
      (void)before;
    }
    return out;
  }

  // A tool's answer in JSON, written as text (tool results reach the model so).
  std::string json(std::size_t budget) {
    bj::array records;
    std::size_t size = 0;
    while (size < budget) {
      bj::object r;
      r["id"] = g_.below(1000000);
      r["customer"] = std::string(g_.pick(kFirst)) + " " + std::string(g_.pick(kLast));
      r["note"] = g_.words(3 + g_.below(8));
      if (due(90)) r["contact"] = v_.next();
      if (g_.one_in(4)) r["tags"] = bj::array{"priority", "billing"};
      r["balance"] = static_cast<double>(g_.below(1000000)) / 100.0;
      size += kelp_text::json::write(r).size();
      records.emplace_back(std::move(r));
    }
    bj::object result;
    result["ok"] = true;
    result["records"] = std::move(records);
    return kelp_text::json::write(result);
  }

 private:
  Gen& g_;
  Values& v_;
  std::size_t gap_;
  std::size_t since_ = 0;
};

bj::object message(std::string_view role, std::string content) {
  bj::object m;
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

}  // namespace

ChatBody chat_body(std::size_t size, std::uint32_t seed) {
  Gen g(seed);
  const std::size_t distinct = std::max<std::size_t>(32, size * kValuesPerMiB / (std::size_t{1} << 20));
  Values values(g, distinct);
  const auto gap =
      static_cast<std::size_t>(static_cast<double>(size) / (static_cast<double>(distinct) * kMentionsPerValue));
  Writer w(g, values, std::max<std::size_t>(gap, 64));

  bj::array messages;
  std::size_t total = 0;
  const auto add = [&](bj::object m) {
    total += kelp_text::json::write(m).size();
    messages.emplace_back(std::move(m));
  };
  add(message("system",
              "You are a coding agent working in the customer's repository. Use the tools to read files, run "
              "commands and query the ticket system. Escalations go to " +
                  values.fresh_or_any() + "; never paste credentials into tickets. " + w.prose(1500)));
  // A turn: the user asks, the assistant calls a tool, the tool answers; about 4 to 24 KiB each.
  for (std::size_t turn = 0; total + 512 < size; ++turn) {
    const std::size_t left = size - total;
    const std::size_t piece = std::min<std::size_t>(left, 4096 + g.below(20480));
    add(message("user", w.prose(std::min<std::size_t>(piece / 4, 2000))));
    const std::string call = "call_" + g.chars(kAlnum, 24);
    static constexpr std::array<std::string_view, 4> kTools = {"read_file", "run_command", "query_tickets",
                                                               "fetch_records"};
    const std::size_t tool = g.below(kTools.size());
    bj::object assistant = message("assistant", w.prose(200));
    bj::object fn;
    fn["name"] = kTools[tool];
    fn["arguments"] = tool == 0 ? "{\"path\": \"src/billing/handler_" + g.number(1, 99) + ".py\"}"
                                : "{\"query\": \"customer " + values.next() + "\"}";
    bj::object tc;
    tc["id"] = call;
    tc["type"] = "function";
    tc["function"] = std::move(fn);
    assistant["tool_calls"] = bj::array{std::move(tc)};
    add(std::move(assistant));
    const std::size_t body = piece > piece / 4 + 600 ? piece - piece / 4 - 600 : 256;
    std::string result;
    switch (tool) {
      case 0: result = w.code(body); break;
      case 1: result = w.log(body); break;
      case 2: result = w.table(body); break;
      default: result = w.json(body); break;
    }
    bj::object t = message("tool", std::move(result));
    t["tool_call_id"] = call;
    add(std::move(t));
    (void)turn;
  }
  // Values the turns had no room for, so that every size holds its whole pool.
  if (!values.all_written()) {
    std::string rest = "Also check these before the release:";
    while (!values.all_written()) rest += " " + values.fresh_or_any() + ";";
    add(message("user", std::move(rest)));
  }

  bj::object body;
  body["model"] = "some-model-1";
  body["messages"] = std::move(messages);
  body["temperature"] = 0.2;
  body["stream"] = true;
  return ChatBody{kelp_text::json::write(body), values.size(), values.written()};
}

}  // namespace kelp_bench
