#pragma once
// Name detection as the core holds it: the installation (model folder and runtime library), the
// model's download job and the loaded model. The model is loaded on first need and then kept for
// the life of the process (files changed on disk, or another runtime library, take effect after a
// restart); the engine gets it as its name recogniser while name detection is switched on, or,
// when it is on but cannot work, the sentence that says why.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "ner/error.h"
#include "ner/install.h"
#include "ner/model.h"
#include "net/client.h"
#include "platform/expected.h"
#include "proxy/core/jobs.h"
#include "proxy/core/name_detection.h"

namespace kelp_proxy::ner {

class NerService final : public NameDetection {
 public:
  // The store "ner" in the data directory.
  explicit NerService(const std::filesystem::path& data_dir);
  NerService(const NerService&) = delete;
  NerService& operator=(const NerService&) = delete;

  // The loaded model, loading it first when there is none yet; the first of concurrent callers
  // loads and the others wait for it. Fails with the reason: "its model is not installed", or the
  // runtime's or the model's error text. A failed load is tried again by the next call.
  kelp::expected<std::shared_ptr<kelp_ner::model::NerModel>, std::string> load();

  // The `ner` detector's switch of the configuration's effective rules decides: off, neither
  // (nothing is loaded); on, the model, or the refusal, logged as a warning.
  RecognizerChoice recognizer(const kelp_config::Config& config) override;

  // Forgets the loaded model (the engine keeps its own reference until it lets go) and deletes the
  // installed files. Fails with the I/O error's text.
  kelp::expected<void, std::string> remove();

  // Installs what name detection still lacks through the download client: the platform's ONNX
  // Runtime component, then the model, reporting progress to the download job (which the caller
  // begins and finishes). Where the platform has no runtime component it fails at once with
  // `NerError::unsupported`. The service must outlive the task.
  boost::asio::awaitable<kelp::expected<void, kelp_ner::NerError>> download(kelp_net::Client client);

  // Whether a model is loaded and kept (waits while a first load runs).
  bool loaded() {
    std::lock_guard lock(slot_mu_);
    return slot_ != nullptr;
  }

  kelp_ner::install::InstallStatus status() const { return installation_.status(); }
  const kelp_ner::install::Installation& installation() const { return installation_; }
  // The model's download job; the administration begins and finishes it.
  JobTracker& job() { return job_; }

 private:
  kelp_ner::install::Installation installation_;
  JobTracker job_;
  std::mutex slot_mu_;  // held for a whole first load
  std::shared_ptr<kelp_ner::model::NerModel> slot_;
};

}  // namespace kelp_proxy::ner
