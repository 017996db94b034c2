#pragma once
// What the browser side leaves in the capture directory, and the two smaller routes: "observe"
// (something the extension saw on a chat site, kept only as a capture file) and "page-data"
// (page text with its placeholders shown as the real values). Nothing is written unless
// `interception.capture` is on at that moment; writing never fails a request.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/bridge/web_router.h"
#include "web/session.h"

namespace kelp_proxy::web {

// Something the extension saw on a chat site.
struct Observed {
  std::string site;
  std::string kind;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::uint16_t> status;
  boost::json::value detail;  // any JSON, null when not given
};

// The Observed of a parsed body, or the reader's refusal.
kelp::expected<Observed, std::string> read_observed(const boost::json::value& json);

// POST "observe": Observed -> {"written": bool}.
boost::asio::awaitable<HttpResponse> observe(WebState state, HttpRequest http);
// POST "page-data": PageData -> {"text", "restored"}.
boost::asio::awaitable<HttpResponse> page_data(WebState state, HttpRequest http);

// The capture file's object of a browser exchange: the decision and both bodies, and with an
// ended session how its reply went and the reply as received and (when it differs) as restored.
boost::json::object exchange_object(const kelp_web::session::Capture& capture,
                                    const kelp_web::session::Finished* ended);
// Writes that object for an exchange settled at once, or for one whose session ended (nothing
// without a capture); the object is built by the writer, off the caller's way.
void write_capture(const WebState& state, kelp_web::session::Capture capture);
void write_capture(const WebState& state, kelp_web::session::Finished ended);

// Writes one capture file (capture::write_value, or a stand-in in tests).
using CaptureSink = std::function<void(const std::filesystem::path& data_dir, std::string_view host,
                                       std::string_view method, std::uint16_t status, std::string_view path,
                                       const boost::json::value& value)>;
// A writer that hands each capture to `sink` in order on a thread of its own and returns at once.
// While `max_waiting` captures wait (the one being written included), a new one is dropped rather
// than holding up its caller; the log says so. Destroying the last copy writes what was handed over.
CaptureWriter queued_capture_writer(CaptureSink sink, std::size_t max_waiting = 64);
// The capture directory's writer.
CaptureWriter default_capture_writer();

}  // namespace kelp_proxy::web
