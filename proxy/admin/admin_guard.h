#pragma once
// The admin API's guard and error answers. Every API request must name the loopback listener
// itself in its Host header, may come from a browser only when its Origin is the admin API's own,
// and must carry the admin token as "Authorization: Bearer {token}". The guard's state is
// immutable and shared by every connection.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/admin/admin_service.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy::admin {

class Guard {
 public:
  // `token` is the admin token (at least 32 bytes); `port` the admin API's bound port.
  Guard(std::string token, std::uint16_t port);

  const std::string& token() const { return *token_; }
  // "127.0.0.1:{port}", "localhost:{port}", "[::1]:{port}".
  const std::array<std::string, 3>& hosts() const { return hosts_; }
  // "http://" before each of the hosts.
  const std::array<std::string, 3>& origins() const { return origins_; }

  // The refusal of a request, or none when it may go on to its route: 403 "unexpected Host
  // header", 403 "cross-origin requests are not allowed", 401 "missing or wrong admin token", in
  // this order of tests.
  std::optional<HttpResponse> refuse(const HttpRequest& request) const;
  // The Host test alone (the settings pages).
  std::optional<HttpResponse> refuse_host(const HttpRequest& request) const;

 private:
  std::shared_ptr<const std::string> token_;
  std::array<std::string, 3> hosts_;
  std::array<std::string, 3> origins_;
};

// Middleware in front of every API route: the guard's refusal, or the route's answer.
Handler check(std::shared_ptr<const Guard> guard, Handler next);
// Middleware in front of the settings pages: the Host test only.
Handler check_host(std::shared_ptr<const Guard> guard, Handler next);
// The settings pages of a build without them: 404 with a one-line notice.
HttpResponse ui_fallback();

// {"error": message} with the status, as application/json.
HttpResponse deny(int status, std::string_view message);
// 409 for a change a policy lock refuses, 400 for any other configuration error and for a bad
// request, 500 for an internal failure; the body is deny's with the error's text.
int status_of(const AdminError& error);
HttpResponse answer(const AdminError& error);

}  // namespace kelp_proxy::admin
