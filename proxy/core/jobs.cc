#include "proxy/core/jobs.h"

#include <boost/json/value.hpp>
#include <mutex>

#include "proxy/core/clients.h"

namespace kelp_proxy {

boost::json::value to_json(const DownloadJob& job) {
  boost::json::object o;
  o["downloading"] = job.downloading;
  o["done_bytes"] = job.done_bytes;
  o["total_bytes"] = job.total_bytes;
  if (job.error)
    o["error"] = *job.error;
  else
    o["error"] = nullptr;
  return o;
}

void JobTracker::changed() { ++version_; }

kelp::expected<void, std::string> JobTracker::begin() {
  {
    std::unique_lock lock(mu_);
    if (job_.downloading) return kelp::unexpected(std::string("the download is already running"));
    job_ = DownloadJob{true, 0, 0, std::nullopt};
    changed();
  }
  cv_.notify_all();
  return {};
}

JobTracker::Progress JobTracker::progress() {
  return [this](std::uint64_t done, std::uint64_t total) {
    bool counted = false;
    {
      std::unique_lock lock(mu_);
      const std::uint64_t old = job_.done_bytes;
      job_.done_bytes = done;
      job_.total_bytes = total;
      counted = done == total || done / 1'000'000 != old / 1'000'000;
      if (counted) changed();
    }
    if (counted) cv_.notify_all();
  };
}

std::optional<std::string> JobTracker::finish(std::optional<std::string> error) {
  {
    std::unique_lock lock(mu_);
    job_.downloading = false;
    job_.error = error;
    changed();
  }
  cv_.notify_all();
  return error;
}

DownloadJob JobTracker::get() const {
  std::shared_lock lock(mu_);
  return job_;
}

std::uint64_t JobTracker::version() const {
  std::shared_lock lock(mu_);
  return version_;
}

std::uint64_t JobTracker::wait_changed(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::shared_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return version_ != seen; });
  return version_;
}

kelp::expected<kelp_net::Client, std::string> download_client(const kelp_config::Network& network,
                                                              std::span<const std::uint16_t> own_ports) {
  kelp_net::ClientBuilder builder;
  builder.connect_timeout(std::chrono::seconds(30))
      .read_timeout(std::chrono::seconds(60))
      .redirects(kelp_net::Redirects::follow);
  auto ready = with_network(std::move(builder), network, own_ports);
  if (!ready) return kelp::unexpected(std::move(ready.error()));
  return ready->build();
}

}  // namespace kelp_proxy
