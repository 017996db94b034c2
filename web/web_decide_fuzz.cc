// The chat request decision over any WebRequest JSON, in each mode (chosen by the first byte),
// paused or not, with fail_closed and unsupported_content varied: nothing crashes, a rewrite
// always carries a body and a refusal a message, and audit mode never changes a body.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "web/decide.h"
#include "web/documents.h"
#include "web/test_host.h"

namespace {

kelp_web::testing::TestHost& fuzz_host() {
  static std::unique_ptr<kelp_web::testing::TestHost> host = [] {
    auto h = kelp_web::testing::TestHost::in_memory();
    h->web.explain_placeholders = true;
    return h;
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  auto request = kelp_web::decide::decode_web_request(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!request) return 0;
  kelp_web::testing::TestHost& host = fuzz_host();
  host.recorded.clear();
  host.web.mode = static_cast<kelp_config::Mode>(flags % 3);
  host.running = (flags & 0x04) == 0;
  host.web.fail_closed = (flags & 0x08) == 0;
  host.web.unsupported_content = static_cast<kelp_config::Unsupported>((flags >> 4) % 3);
  static kelp_web::documents::Drafts drafts;
  auto [decision, session] = kelp_web::decide::decide(host, *request, drafts);
  using kelp_web::decide::Action;
  if ((decision.action == Action::Rewrite) != decision.body.has_value()) std::abort();
  if ((decision.action == Action::Block) != decision.message.has_value()) std::abort();
  if (host.web.mode != kelp_config::Mode::redact && (decision.action == Action::Rewrite || session)) std::abort();
  if (session) session->record(host);
  return 0;
}
