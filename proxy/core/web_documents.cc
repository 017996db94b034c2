#include "proxy/core/web_documents.h"

#include <boost/asio/co_spawn.hpp>

#include "proxy/core/core.h"
#include "proxy/core/docs_service.h"
#include "proxy/core/web_host.h"

namespace kelp_proxy::web::documents {

namespace wd = kelp_web::documents;

boost::asio::awaitable<wd::DocDecision> decide(CoreHost& host, wd::Drafts& drafts, wd::DocRequest request) {
  wd::Begun begun = wd::begin(host, std::move(request));
  if (auto* answered = std::get_if<wd::DocDecision>(&begun)) co_return std::move(*answered);
  wd::PendingRead read = std::get<wd::PendingRead>(std::move(begun));
  const auto config = host.core()->config();
  const kelp_config::Documents& settings = config->settings.documents;
  wd::ReadOutcome outcome = kelp::make_unexpected(std::string("reader stopped: document reading is not set up"));
  if (const auto& service = host.core()->docs) {
    docs::TypedResult typed = co_await service->read(read.name, std::move(read.bytes), docs::limits(settings), settings);
    if (typed) outcome = typed->second;
    else outcome = kelp::make_unexpected(typed.error().message());
  }
  co_return wd::finish(host, std::move(read), outcome, drafts);
}

}  // namespace kelp_proxy::web::documents
