#pragma once
// Kelp without the desktop shell: the configuration and data directories from the environment
// (KELP_CONFIG_DIR, KELP_DATA_DIR, else the XDG folders), the core with its configuration
// watcher and background tasks, and the gateway, until it is told to stop; then everything stops
// in order: the watcher, the gateway and its tasks (open streamed answers are recorded as the
// client's leaving), and last the core, whose activity log writes what is still queued.
#include <iosfwd>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "platform/expected.h"

namespace kelp_app {

// The base addresses to give API clients for a gateway at `address` ("127.0.0.1:8787"):
// Anthropic clients without "/v1", OpenAI clients with it.
struct BaseUrls {
  std::string anthropic;
  std::string openai;
};
BaseUrls base_urls(std::string_view address);

struct HeadlessOptions {
  // Whether the admin API and the settings pages are served on 127.0.0.1 at admin.port, with
  // the admin token of the data directory (created when there is none).
  bool admin = true;
};

// The settings pages' address carrying the token, for the admin listener at `port`.
std::string settings_url(std::uint16_t port, std::string_view token);

class Headless {
 public:
  // Loads the configuration and starts the core and the gateway; once the gateway listens, the
  // base addresses (and the settings address) are written to `out`. The error is the sentence
  // to show.
  static kelp::expected<std::unique_ptr<Headless>, std::string> start(const kelp_config::Paths& paths,
                                                                      std::ostream& out, HeadlessOptions options = {});
  ~Headless();  // stop(), then everything ends in order

  // The gateway's address once it listens ("127.0.0.1:8787"); empty before.
  std::string address() const;
  // Blocks until stop() or a SIGINT or SIGTERM, or until the gateway ends with an error. The
  // exit code: 0, or 1 when the gateway failed (or the admin listener could not be bound).
  int wait();
  // Any thread.
  void stop();

  struct Impl;

 private:
  explicit Headless(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets the log filter from KELP_LOG (a default level and target=level directives, as
// "info,http=warn"); without it, info. Lines into a pipe or file are written in batches.
void setup_logging();

}  // namespace kelp_app
