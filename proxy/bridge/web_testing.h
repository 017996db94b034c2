#pragma once
// A core on a temporary data directory with the browser endpoints over it, for the endpoints'
// tests: requests sent straight to the routes' handlers with the admin token, and the capture
// files the routes handed to the writer.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/bridge/bridge_testing.h"
#include "proxy/bridge/web_router.h"
#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "proxy/core/docs_service.h"
#include "testing/temp_dir.h"
#include "text/base64.h"

namespace kelp_proxy::web::web_testing {

namespace bj = boost::json;

struct Written {
  std::string host, method;
  std::uint16_t status = 0;
  std::string path;
  bj::object object;
};

class WebRoutesTest : public ::testing::Test {
 protected:
  // The core and its routes; with `record_captures`, capture files are kept in `written` instead
  // of going to the capture directory.
  std::shared_ptr<Core> start(kelp_config::Settings s = test_support::CoreFixture::settings(),
                              bool record_captures = true) {
    CoreOptions o = fx_.options();
    o.docs = docs::DocsService::open(fx_.paths.data_dir, pool_.get_executor());
    core_ = fx_.start(std::move(s), std::move(o));
    CaptureWriter writer;
    if (record_captures)
      writer = [this](const std::filesystem::path&, std::string_view host, std::string_view method,
                      std::uint16_t status, std::string_view path, CaptureObject object) {
        std::lock_guard lock(written_mu_);
        written_.push_back({std::string(host), std::string(method), status, std::string(path), object()});
      };
    routes_ = router(core_, std::move(writer));
    return core_;
  }
  static kelp_config::Settings settings() { return test_support::CoreFixture::settings(); }
  std::string token() const { return kelp_testing::read_file(fx_.paths.data_dir / "admin.token"); }

  HttpResponse send(std::string method, std::string path, Headers h, std::string body = {}) {
    for (const Route& r : routes_)
      if (r.path == path)
        return bridge_testing::run_sync(
            r.handler(bridge_testing::request_of(std::move(method), path, std::move(h), std::move(body))));
    return HttpResponse::whole(404, "", "");
  }
  Headers authorized(Headers more = {}) {
    more.push_back({"authorization", "Bearer " + token()});
    return more;
  }
  // A POST of JSON with the token to "/_kelp/web/" and `route`.
  HttpResponse post(std::string_view route, std::string body) {
    return send("POST", std::string(kPrefix) + std::string(route), authorized({{"content-type", "application/json"}}),
                std::move(body));
  }
  // The answer's JSON object; a failure when the status is not 200.
  bj::object answer(std::string_view route, std::string body) {
    const HttpResponse r = post(route, std::move(body));
    EXPECT_EQ(r.status, 200) << bridge_testing::body_of(r);
    if (r.status != 200) return {};
    return bj::parse(bridge_testing::body_of(r)).as_object();
  }
  std::vector<Written> written() {
    std::lock_guard lock(written_mu_);
    return written_;
  }
  std::uint64_t extension_requests() const { return core_->stats.snapshot().channels.extension.requests_today; }

  static std::string b64(std::string_view bytes) { return kelp_text::base64::encode(bytes); }
  static std::string unb64(const bj::value& v) { return kelp_text::base64::decode(v.as_string()).value(); }

  boost::asio::thread_pool pool_{1};
  test_support::CoreFixture fx_;
  std::shared_ptr<Core> core_;
  std::vector<Route> routes_;

 private:
  std::mutex written_mu_;
  std::vector<Written> written_;
};

}  // namespace kelp_proxy::web::web_testing
