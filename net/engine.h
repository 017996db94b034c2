#pragma once
// Internal to the client: libcurl's multi interface driven by an Asio event loop on a thread of
// the client's own. Every curl call happens on that thread; the calls below only post work to it.
#include <memory>
#include <string>

#include "net/client.h"

namespace kelp_net::detail {

struct Transfer;

// Sets libcurl up once per process.
void ensure_curl();
// Adds the certificates to an OpenSSL SSL_CTX's trust store (beside what it trusts already).
void add_to_store(const RootCertificates& roots, void* ssl_ctx);

class Engine {
 public:
  // Starts the client thread; fails with a text when libcurl cannot be set up.
  static kelp::expected<std::shared_ptr<Engine>, std::string> start(ClientBuilder::Settings settings);
  ~Engine();  // stops the thread; callable from any thread but the client's own
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts one exchange; its progress is published in `transfer`.
  void submit(std::shared_ptr<Transfer> transfer, Request request);
  // The reader took body bytes out of a paused transfer: read on.
  void resume(std::shared_ptr<Transfer> transfer);
  // The next piece of a streamed body (or its end) is in the transfer: send on.
  void resume_upload(std::shared_ptr<Transfer> transfer);
  // The reader is gone: stop the exchange (the transfer is already marked abandoned).
  void abandon(std::shared_ptr<Transfer> transfer);

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelp_net::detail
