#pragma once
// The default logger's lines while the object lives, as "level message" lines; safe to read
// while other threads log.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelp_testing {

class CaptureLog {
 public:
  CaptureLog() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~CaptureLog() { spdlog::set_default_logger(previous_); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::string text() const { return sink_->text(); }
  // How many lines contain `part`.
  std::size_t count(std::string_view part) const {
    const std::string all = text();
    std::size_t n = 0, at = 0;
    while ((at = all.find(part, at)) != std::string::npos) {
      ++n;
      at += part.size();
    }
    return n;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return out_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      out_.append(buf.data(), buf.size());
    }
    void flush_() override {}

   private:
    std::string out_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kelp_testing
