// Every kind of reply session over any reply: handed over in pieces of any size, the reply comes
// out byte for byte as it does handed over whole, with the same restored count (the privacy note
// is only removed where a piece holds it whole, so replies that carry it are run, not compared).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "web/session.h"
#include "web/test_host.h"

namespace {

using namespace kelp_web;
using namespace kelp_web::session;

testing::NoteWorld& world() {
  static testing::NoteWorld w = [] {
    testing::NoteWorld n("fuzz");
    (void)n.host->numbered(n.scope, "Jo \"Q\" Smith");
    return n;
  }();
  return w;
}

Session make(int kind) {
  testing::NoteWorld& w = world();
  auto engine = w.host->engine();
  Restore restore = [&]() -> Restore {
    switch (kind % 7) {
      case 0: return claude_chat(engine, w.scope);
      case 1: return claude_completion(engine, w.scope);
      case 2: return restore::ClaudeRecord{w.scope};
      case 3: return restore::ClaudeChatList{};
      case 4: return chatgpt_reply(engine, w.scope, false);
      case 5: return restore::ChatgptConversation{w.scope};
      default: return restore::ChatgptChatList{};
    }
  }();
  Session s(*w.host, std::move(restore), "claude.ai", "web_claude_chat", settings::Mode::redact,
            settings::Outcome::sent);
  s.forms = w.forms;
  static const std::optional<std::string> kTypes[] = {std::nullopt, "application/connect+proto", "text/event-stream",
                                                      "application/json"};
  s.content_type = kTypes[(kind / 7) % 4];
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int kind = data[0];
  const std::uint8_t seed = data[1];
  const std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);
  testing::NoteWorld& w = world();

  Session whole = make(kind);
  const std::string want = whole.push(*w.host, reply, true);

  Session pieces = make(kind);
  std::string got;
  std::uint32_t state = seed | 1u;
  std::string_view rest = reply;
  do {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(rest.size(), (state >> 16) % 40);
    got += pieces.push(*w.host, rest.substr(0, n), n == rest.size());
    rest.remove_prefix(n);
  } while (!rest.empty());
  // A note cut between two pieces stays in both, by design: only replies without one compare.
  if (reply.find("Privacy note") != std::string_view::npos) return 0;
  if (got != want || pieces.restored != whole.restored) std::abort();
  return 0;
}
