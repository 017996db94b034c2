#pragma once
// The route of the Claude desktop app's document uploads: refused while Kelp is paused, passed
// unchanged when Kelp is off, otherwise read, checked and sent on with the file replaced by its
// redacted text, or refused with a message the app shows.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/http/http_message.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::listen {

// A POST of "/api/{organization}/upload" (the middle piece anything but "organizations") on
// exactly the Claude site's domain, when that host is intercepted.
bool is_upload(const Core& core, std::string_view host, std::string_view method, std::string_view target);

boost::asio::awaitable<HttpResponse> upload_route(std::shared_ptr<Core> core, std::string host, HttpRequest request);

// The 422 answer of a refused upload, in the site's error shape.
HttpResponse upload_refusal(std::string_view message);

}  // namespace kelp_proxy::listen
