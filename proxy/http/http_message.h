#pragma once
// The gateway's view of one HTTP exchange, whatever the wire (HTTP/1.1 or cleartext HTTP/2): the
// request with its body still unread, so a request can be refused before its body is taken in,
// and the answer with its body whole or produced piece by piece as it arrives.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/client.h"
#include "platform/expected.h"

namespace kelp_proxy {

using kelp_net::Header;
using kelp_net::Headers;

// Why a request body could not be taken in.
enum class BodyError : std::uint8_t {
  too_large,  // more bytes than the limit, announced or sent
  broken,     // the client's stream ended early, broke, or stalled
};

// The body of a request as the client sends it. Read once: whole by `collect`, or piece by piece
// by `next`, never both.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body when it holds at most `limit` bytes.
  virtual boost::asio::awaitable<kelp::expected<std::string, BodyError>> collect(std::size_t limit) = 0;
  // The next piece as it arrives (never empty), none at the end. The body as a whole stays within
  // `limit` (the first call's counts): a declared length over it fails before a byte is read, and
  // a body that grows past it fails once it does. Only what the last call gave is held, so a
  // reader that waits keeps the client waiting too. This default reads the body whole and hands
  // it on as one piece, for bodies that live in memory anyway.
  virtual boost::asio::awaitable<kelp::expected<std::optional<std::string>, BodyError>> next(std::size_t limit);
  // The length the client declared for the body, when it did.
  virtual std::optional<std::uint64_t> declared_length() const { return std::nullopt; }

 private:
  bool whole_given_ = false;
};

// A request body already in memory (tests, and callers that read the body themselves).
class FixedBody final : public RequestBody {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<kelp::expected<std::string, BodyError>> collect(std::size_t limit) override;
  std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

// An answer body produced piece by piece.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece (never empty), none at the end, or the error that breaks the answer off.
  virtual boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() = 0;
  // What `next` would give at once, without waiting: a piece (never empty), or none at the end.
  // Nothing when `next` would wait or fail; the failure stays for `next` to give. The server
  // writes what is at hand with the answer's head, in one write. By default nothing is.
  virtual std::optional<std::optional<std::string>> at_hand() { return std::nullopt; }
};

struct HttpRequest {
  std::string method;
  std::string target;  // as the client sent it: path and query, percent-encoding kept
  Headers headers;     // names in lower case, in arrival order
  std::unique_ptr<RequestBody> body;

  // The target up to its "?".
  std::string_view path() const;
  // What follows the first "?", which may be empty; none without a "?".
  std::optional<std::string_view> query() const;
  // The first value of the field `name` (given in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;  // names in lower case; the server adds the framing
  std::variant<std::string, std::unique_ptr<BodyStream>> body;

  // A whole answer with its content type ("" for none).
  static HttpResponse whole(int status, std::string_view content_type, std::string body);
  // The first value of the field `name` (given in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
  void set_header(std::string_view name, std::string value);  // replaces every value
};

// The first value of `name` in `headers`, names compared exactly (both in lower case).
std::optional<std::string_view> first_value(const Headers& headers, std::string_view name);

// Whether every byte is visible ASCII (0x20 to 0x7E) or a horizontal tab.
bool visible_ascii(std::string_view value);

// What serves a request: every listener hands each request to one of these.
using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// A handler for one exact request path, for roads a listener serves beside its own.
struct Route {
  std::string path;
  Handler handler;
};

}  // namespace kelp_proxy
