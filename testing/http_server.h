#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests, plain or over TLS, on a
// thread of its own. For each request the handler returns a Reply: the bytes to send, pauses and
// an early close, so tests can play slow, broken or hostile servers. Nothing leaves loopback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_ca.h"

namespace kelp_testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
  std::string method;
  std::string target;
  Fields headers;
  std::string body;
  // The value of the first header called `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class Reply {
 public:
  struct Step {
    enum class Kind { send, wait, close } kind;
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };

  // A whole answer with its Content-Length.
  static Reply full(int status, std::string_view body, const Fields& headers = {});
  // The status line and the given headers only; the body follows through the steps below.
  static Reply head(int status, const Fields& headers = {});
  // The status line and headers of a chunked answer; add `chunk`s and `end_chunks`.
  static Reply chunked(int status, const Fields& headers = {});

  Reply& send(std::string_view bytes);
  Reply& chunk(std::string_view data);
  Reply& end_chunks();
  Reply& wait(std::chrono::milliseconds d);
  Reply& close();  // closes the connection at once

  std::vector<Step> steps;
};

using Handler = std::function<Reply(const SeenRequest&)>;

class TestServer {
 public:
  // With `tls`, the server speaks HTTPS with the authority's leaf certificate.
  explicit TestServer(Handler handler, const TestCa* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}", or "https://localhost:{port}{path}" over TLS.
  std::string url(std::string_view path) const;
  std::vector<SeenRequest> seen() const;
  // Forgets the requests seen so far (benchmarks that send large bodies many times).
  void forget_seen();
  int connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// `body` compressed with an HTTP content coding: "gzip", "deflate", "br" or "zstd".
std::string encode(std::string_view body, std::string_view coding);

}  // namespace kelp_testing
