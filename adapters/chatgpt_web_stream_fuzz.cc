// The ChatGPT reply stream over random replies. Any chunking of the reply must give the same bytes
// as the whole reply pushed at once; and read the way the page reads it (an event without "p"
// and "o" continues the operation named last), the text appended to each path must be exactly the
// restoration of what the reply appended there, piece by piece between the points where the
// stream must let go of what it holds (nothing lost, nothing doubled, nothing sent to another
// path).
#include <boost/json.hpp>
#include <map>
#include <optional>

#include "adapters/chatgpt_web.h"
#include "adapters/fuzz_support.h"
#include "text/unicode.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::fuzz_support;
namespace bj = boost::json;

using Op = std::pair<std::string, std::string>;

constexpr std::string_view kPaths[] = {"/message/content/parts/0", "/a", ""};

// What the reply appended to each path, cut where the stream must release what it holds.
struct Expect {
  std::map<std::string, std::string> open, done;
  std::optional<Op> last;
  void close(const std::string& path) {
    auto it = open.find(path);
    if (it == open.end()) return;
    done[path] += restore_plain(it->second);
    open.erase(it);
  }
  void close_all() {
    while (!open.empty()) close(open.begin()->first);
  }
};

// The page's reading of the stream: text appended per path.
struct Page {
  std::map<std::string, std::string> text;
  std::optional<Op> last;

  // The operation of a delta event (as both sides read it); none when none is known.
  static std::optional<Op> op_of(const bj::object& o, std::optional<Op>& last) {
    const bj::value* p = o.if_contains("p");
    const bj::value* op = o.if_contains("o");
    std::optional<Op> now;
    if (op && op->is_string()) {
      now = Op{p && p->is_string() ? std::string(p->get_string()) : last ? last->first : "", std::string(op->get_string())};
    } else if (p && p->is_string()) {
      now = Op{std::string(p->get_string()), "replace"};
    } else {
      now = last;
    }
    if (now) last = now;
    return now;
  }

  void read(const SseEvent& e) {
    auto v = kelp_text::json::parse(kelp_text::unicode::trim(e.data));
    if (!v || !v->is_object()) return;
    const bj::object& o = v->get_object();
    bool delta = e.event == "delta";
    if (!delta && o.contains("v")) {
      delta = true;
      for (const auto& kv : o) delta = delta && (kv.key() == "c" || kv.key() == "o" || kv.key() == "p" || kv.key() == "v");
    }
    if (!delta) return;
    auto op = op_of(o, last);
    if (!op) return;
    const bj::value* value = o.if_contains("v");
    if (value == nullptr) return;
    if (op->second == "append" && value->is_string()) text[op->first] += std::string_view(value->get_string());
    if (op->second == "patch" && value->is_array()) {
      for (const bj::value& sub : value->get_array()) {
        const bj::object* s = sub.if_object();
        if (s == nullptr) continue;
        const bj::value* sv = s->if_contains("v");
        const bj::value* so = s->if_contains("o");
        const bj::value* sp = s->if_contains("p");
        if (so && so->is_string() && so->get_string() == "append" && sv && sv->is_string()) {
          text[sp && sp->is_string() ? std::string(sp->get_string()) : ""] += std::string_view(sv->get_string());
        }
      }
    }
  }
};

std::string path_of(Input& in) { return std::string(kPaths[in.byte() % std::size(kPaths)]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Expect expect;
  std::string wire;
  while (!in.empty()) {
    const int kind = in.byte() % 14;
    const std::string path = path_of(in);
    const std::string text = in.text();
    const bool named = in.byte() % 3 == 0;
    std::string body;
    auto append_to = [&](const std::string& p, const std::string& t) { expect.open[p] += t; };
    switch (kind) {
      case 0:
        body = R"({"p":)" + json_string(path) + R"(,"o":"append","v":)" + json_string(text) + "}";
        expect.last = Op{path, "append"};
        append_to(path, text);
        break;
      case 1:  // continues the last operation
        body = R"({"v":)" + json_string(text) + "}";
        if (expect.last && expect.last->second == "append") append_to(expect.last->first, text);
        if (expect.last && (expect.last->second == "add" || expect.last->second == "replace")) expect.close(expect.last->first);
        if (expect.last && expect.last->first.empty() && expect.last->second == "add") expect.close_all();
        break;
      case 2:
        body = R"({"p":)" + json_string(path) + R"(,"o":"replace","v":)" + json_string(text) + "}";
        expect.last = Op{path, "replace"};
        expect.close(path);
        break;
      case 3:
        body = R"({"p":"","o":"add","v":{"message":{"content":{"parts":[)" + json_string(text) + "]}}},\"c\":1}";
        expect.last = Op{"", "add"};
        expect.close_all();
        break;
      case 4: {  // a patch: an append, then maybe a replacement
        const std::string other = path_of(in);
        const bool replace = in.byte() & 1;
        body = R"({"p":"","o":"patch","v":[{"p":)" + json_string(path) + R"(,"o":"append","v":)" + json_string(text) + "}";
        append_to(path, text);
        if (replace) {
          body += R"(,{"p":)" + json_string(other) + R"(,"o":"replace","v":"x"})";
          expect.close_all();
        }
        body += "]}";
        expect.last = Op{"", "patch"};
        break;
      }
      case 5: body = ""; break;  // a keep-alive: held text waits on, since it may still be a placeholder
      case 6: body = "[DONE]"; expect.close_all(); break;
      case 7:
        body = "{" + text;
        for (char& c : body) c = c == '\n' ? ' ' : c;
        if (kelp_text::json::parse(body)) body = "{{";
        expect.close_all();
        break;
      case 8: body = R"("v1")"; expect.close_all(); break;
      case 9:
        body = R"({"type":"message_stream_complete","conversation_id":)" + json_string(text) + "}";
        expect.close_all();
        break;
      case 10: body = R"({"type":"title_generation","title":)" + json_string(text) + "}"; break;
      case 11:  // "p" alone: a replacement
        body = R"({"p":)" + json_string(path) + R"(,"v":)" + json_string(text) + "}";
        expect.last = Op{path, "replace"};
        expect.close(path);
        break;
      case 12:  // "o" alone: the last path
        body = R"({"o":"append","v":)" + json_string(text) + "}";
        expect.last = Op{expect.last ? expect.last->first : "", "append"};
        append_to(expect.last->first, text);
        break;
      default:  // an operation not told apart
        body = R"({"p":)" + json_string(path) + R"(,"o":"truncate","v":3})";
        expect.last = Op{path, "truncate"};
        break;
    }
    // Only operations are named "delta": a named event is an operation whatever its data.
    const bool operation = kind <= 4 || kind >= 11;
    if (named && operation) wire += "event: delta\n";
    wire += kind == 5 ? ": ping\n\n" : "data: " + body + "\n\n";
  }
  const std::string got = same_in_any_chunking<chatgpt_web::ReplyStream>(wire, Input(data, size));

  expect.close_all();
  sse::SseParser reader;
  Page page;
  for (const SseEvent& e : reader.feed(got)) page.read(e);
  check(!reader.finish());
  for (const auto& [path, text] : expect.done) {
    if (text.empty()) continue;
    check(page.text[path] == text);
  }
  for (const auto& [path, text] : page.text) check(text == expect.done[path]);
  return 0;
}
