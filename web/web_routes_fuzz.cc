// Route sorting over any host, method and path: the ids handed back are pieces of the path, and
// the query never changes the route.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "web/routes.h"

namespace {

bool inside(std::string_view piece, std::string_view whole) {
  return piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelp_web::routes;
  static const std::vector<std::string> kHosts = kelp_config::default_interception_hosts();
  // host \n method \n path
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t a = in.find('\n');
  const std::size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string_view host = in.substr(0, a), method = in.substr(a + 1, b - a - 1), path = in.substr(b + 1);

  if (auto id = session_id(path); id && (id->empty() || !inside(*id, path))) std::abort();
  if (auto id = conversation_record_id(path); id && (id->empty() || !inside(*id, path))) std::abort();
  const RouteKind kind = route_kind(host, method, path, kHosts);
  if (kind.writes && kind.kind != RouteKind::ClaudeConversation && kind.kind != RouteKind::ClaudeSession) std::abort();
  if (route_kind(host, method, std::string(path) + "?x=/PerformAction", kHosts) != kind) std::abort();
  if (kind.kind != RouteKind::Other && !(listed(host, kHosts) && ca_permits(host))) std::abort();
  // Letter case in the host never matters. (Normalizing twice may differ from once: a blank
  // before trailing dots is trimmed only the second time, so that is no property.)
  std::string upper(host);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (route_kind(upper, method, path, kHosts) != kind) std::abort();
  return 0;
}
