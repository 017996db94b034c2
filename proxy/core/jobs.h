#pragma once
// Download jobs: the progress and outcome of one component download, which the settings window
// reads. The name-detection and document services each own one JobTracker; a download task
// begins the job, hands the tracker's progress callback to the component store and finishes the
// job with the outcome.
#include <boost/json/fwd.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "config/settings.h"
#include "net/client.h"
#include "platform/expected.h"

namespace kelp_proxy {

struct DownloadJob {
  bool downloading = false;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;  // 0 until the store reports
  std::optional<std::string> error;  // the last download's failure; absent while one runs and after a success
  friend bool operator==(const DownloadJob&, const DownloadJob&) = default;
};

// {"downloading":…,"done_bytes":…,"total_bytes":…,"error":… or null}, keys in this order.
boost::json::value to_json(const DownloadJob& job);

// One DownloadJob behind a read-write lock, with a version that every counted change advances and
// wakes the watchers. Safe to use from any thread.
class JobTracker {
 public:
  using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

  JobTracker() = default;
  JobTracker(const JobTracker&) = delete;
  JobTracker& operator=(const JobTracker&) = delete;

  // Starts a job: clears the error and the counts. Refused with "the download is already running"
  // while one runs; of two callers at the same moment exactly one succeeds.
  kelp::expected<void, std::string> begin();

  // The callback for the component store. It refers to this tracker without owning it, so the
  // tracker must outlive the download. Every call stores the counts at once; watchers are woken
  // only when a whole million bytes was crossed or the download is complete (done == total).
  Progress progress();

  // Ends the job with its outcome (no error: success) and hands the argument back.
  std::optional<std::string> finish(std::optional<std::string> error);

  DownloadJob get() const;

  // Advances with every counted change.
  std::uint64_t version() const;
  // Waits until the version differs from `seen`, at most `timeout`; returns the version then.
  std::uint64_t wait_changed(std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  void changed();  // with the lock held: count a change

  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any cv_;
  DownloadJob job_;
  std::uint64_t version_ = 0;
};

// The client for component downloads: connect time-out 30 seconds, read time-out 60 seconds (the
// whole download has no limit), redirects followed to any host, then the network settings
// (`with_network`, which ignores a proxy at one of `own_ports`). Errors as in `build_client`.
kelp::expected<kelp_net::Client, std::string> download_client(const kelp_config::Network& network,
                                                              std::span<const std::uint16_t> own_ports = {});

}  // namespace kelp_proxy
