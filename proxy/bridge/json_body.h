#pragma once
// JSON request bodies of the loopback endpoints (browser endpoints, admin API): the declared
// content type, the size limit, the parse and the record, each refused with its status and a
// plain-text explanation:
//   415 "Expected request with `Content-Type: application/json`"     (before the body is read)
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {why}"
//   400 "Failed to parse the request body as JSON: {why}"            (also nesting over 128)
//   422 "Failed to deserialize the JSON body into the target type: {why}" (wrong shape, repeats)
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "proxy/http/http_message.h"
#include "text/conf_reader.h"

namespace kelp_proxy::json_body {

inline constexpr std::size_t kDefaultLimit = std::size_t{2} << 20;

// Whether a Content-Type value names JSON: "application/json", or an application type whose
// subtype ends in "+json", parameters allowed, names in any case.
bool is_json_type(std::optional<std::string_view> content_type);

// A malformed request's plain-text answer.
HttpResponse rejection(int status, std::string text);

// The request's body as one JSON value, read up to `limit` bytes, or the answer refusing it.
boost::asio::awaitable<kelp::expected<boost::json::value, HttpResponse>> value(HttpRequest& request,
                                                                                std::size_t limit);

// A record read from the parsed body, its reader's refusal as the 422 answer.
template <class R>
kelp::expected<R, HttpResponse> record(kelp::expected<R, std::string> r) {
  if (!r) return kelp::make_unexpected(rejection(422, "Failed to deserialize the JSON body into the target type: " + r.error()));
  return std::move(*r);
}

// The parsed body as the record R (`read` fills a default-made R), or the 422 answer.
template <class R>
kelp::expected<R, HttpResponse> record(const boost::json::value& v, kelp_text::conf::Status (*read)(const kelp_text::conf::Value&, R&)) {
  return record<R>(kelp_text::conf::read_json_value<R>(v, read, kelp_text::conf::Wording::json));
}

}  // namespace kelp_proxy::json_body
