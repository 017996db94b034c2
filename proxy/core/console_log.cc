#include "proxy/core/console_log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace kelp_proxy {

namespace {

class GatheringSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit GatheringSink(std::FILE* out) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), out_);
    if (msg.level >= spdlog::level::warn) std::fflush(out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> gathering_sink(std::FILE* out) { return std::make_shared<GatheringSink>(out); }

void log_to_standard_output() {
  if (::isatty(STDOUT_FILENO)) return;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(previous->name(), gathering_sink(stdout));
  logger->set_level(previous->level());
  spdlog::set_default_logger(std::move(logger));
  spdlog::flush_every(std::chrono::seconds(1));
}

}  // namespace kelp_proxy
