// The provider check: one small chat request through Kelp's own gateway, as an API client would
// send it, with a test address that must come back restored.
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "net/client.h"
#include "platform/random.h"
#include "proxy/bridge/native_host_exchange.h"
#include "proxy/http/runtime.h"
#include "proxy/admin/admin_service.h"
#include "text/json.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace kelp_proxy::admin {

namespace bj = boost::json;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The text at /error/message of an error body, or "".
std::string error_detail(const std::string& body) {
  auto parsed = kelp_text::json::parse(body);
  if (!parsed) return {};
  bj::error_code ec;
  const bj::value* m = parsed->find_pointer("/error/message", ec);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace

boost::asio::awaitable<Answer<VerifyResult>> AdminService::verify(VerifyRequest request) const {
  const bool anthropic = request.provider == "anthropic";
  if (!anthropic && request.provider != "openai")
    co_return kelp::make_unexpected(AdminError::bad_request("unknown provider " + kelp_text::quoted(request.provider)));

  std::uint8_t random[6];
  if (!kelp_platform::random_bytes(random))
    co_return kelp::make_unexpected(AdminError::internal("the system random source failed"));
  std::string address = "verify-";
  for (std::uint8_t b : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    address += hex;
  }
  address += "@";
  address += kelp_config::kExampleDomain;

  // Loopback, straight to the gateway: no proxy, and no time limit beyond the gateway's own.
  auto client = kelp_net::ClientBuilder().no_proxy().read_timeout(std::chrono::milliseconds(0)).build();
  if (!client) co_return kelp::make_unexpected(AdminError::internal(client.error()));

  const std::uint16_t port = core->start_settings().proxy.port;
  bj::object body;
  body.emplace("model", request.model ? *request.model : std::string(anthropic ? "claude-haiku-5-5" : "gpt-4o-mini"));
  body.emplace("max_tokens", 64);
  bj::array messages;
  messages.push_back(bj::object{{"role", "user"}, {"content", "Reply with exactly this text and nothing else: " + address}});
  body.emplace("messages", std::move(messages));

  kelp_net::Request q;
  q.method = "POST";
  q.url = "http://127.0.0.1:" + std::to_string(port) +
          (anthropic ? "/anthropic/v1/messages" : "/openai/v1/chat/completions");
  q.headers.push_back({"content-type", "application/json"});
  if (anthropic) {
    q.headers.push_back({"x-api-key", request.api_key});
    q.headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    q.headers.push_back({"authorization", "Bearer " + request.api_key});
  }
  q.body = kelp_text::json::write(body);

  VerifyResult result;
  result.provider = request.provider;
  // The key goes only to a listener of this account: when the gateway could not bind its port,
  // the program holding it is not Kelp. (Where nothing listens, sending fails on its own.)
  if (cpu_bound([port] { return native_host::listener_is_ours(port); }) == false) {
    result.message = "Could not reach the proxy: 127.0.0.1:" + std::to_string(port) +
                     " is held by a program of another account, not Kelp; the key was not sent.";
    co_return result;
  }
  const auto started = std::chrono::steady_clock::now();
  auto sent = co_await client->send(std::move(q));
  result.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (!sent) {
    result.message = "Could not reach the proxy: " + sent.error().message;
    co_return result;
  }
  result.status = static_cast<std::uint16_t>(sent->status());
  std::string text;
  for (;;) {
    auto piece = co_await sent->next();
    if (!piece) {  // a body that cannot be read counts as empty
      text.clear();
      break;
    }
    if (!*piece) break;
    text += **piece;
  }
  text = kelp_text::unicode::sanitize_utf8(text);
  if (sent->status() < 200 || sent->status() > 299) {
    result.message = std::string(trim("The API answered " + std::to_string(sent->status()) + ". " + error_detail(text)));
  } else if (text.find(address) != std::string::npos) {
    result.ok = true;
    result.message = "Request redacted, reply restored.";
  } else {
    result.message = "The reply didn't contain the test address; the model may have changed it.";
  }
  co_return result;
}

}  // namespace kelp_proxy::admin
