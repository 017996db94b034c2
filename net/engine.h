#pragma once
// Internal to the client: libcurl's multi interface driven by an Asio event loop. A Driver owns
// one multi handle (and so one pool of connections) and runs on one loop: the loop that awaits
// the exchange, when that loop was marked to run transfers itself (run_transfers_on), or else a
// thread of the client's own. Every curl call happens on the driver's loop; the calls below only
// post work to it.
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <string>

#include "net/client.h"

namespace kelp_net::detail {

struct Transfer;
struct Driver;

// Sets libcurl up once per process.
void ensure_curl();
// Adds the certificates to an OpenSSL SSL_CTX's trust store (beside what it trusts already).
void add_to_store(const RootCertificates& roots, void* ssl_ctx);

class Engine {
 public:
  // Fails with a text when libcurl cannot be set up.
  static kelp::expected<std::shared_ptr<Engine>, std::string> start(ClientBuilder::Settings settings);
  ~Engine();  // stops the client's thread and retires its drivers on the loops; any thread but the client's own
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The driver for an exchange awaited from `context`: that loop's own when it runs transfers
  // itself, else the one on the client's thread, which starts on first use.
  std::shared_ptr<Driver> driver_for(boost::asio::execution_context& context);

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts one exchange; its progress is published in `transfer`. A driver whose loop has ended
// fails the transfer at once.
void submit(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer, Request request);
// The reader took body bytes out of a paused transfer: read on.
void resume(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer);
// The next piece of a streamed body (or its end) is in the transfer: send on.
void resume_upload(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer);
// The reader is gone: stop the exchange (the transfer is already marked abandoned).
void abandon(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer);

}  // namespace kelp_net::detail
