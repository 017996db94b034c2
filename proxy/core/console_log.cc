#include "proxy/core/console_log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelp_proxy {

namespace {

class GatheringSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // With `owned`, `out` is closed at the end.
  GatheringSink(std::FILE* out, std::chrono::milliseconds flush_after, bool owned = false)
      : out_(out), flush_after_(flush_after), owned_(owned) {
    if (flush_after_.count() > 0) flusher_ = std::thread([this] { flush_loop(); });
  }

  ~GatheringSink() override {
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      closing_ = true;
    }
    pending_changed_.notify_one();
    if (flusher_.joinable()) flusher_.join();
    if (owned_) {
      std::fclose(out_);
    } else {
      std::fflush(out_);
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), out_);
    if (msg.level >= spdlog::level::warn) {
      std::fflush(out_);
      return;
    }
    if (!flusher_.joinable()) return;
    // Only the first line after a flush wakes the flusher; later ones find it already waiting.
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      wake = !pending_;
      pending_ = true;
    }
    if (wake) pending_changed_.notify_one();
  }
  void flush_() override { std::fflush(out_); }

 private:
  // Sleeps until a line is waiting, then lets lines gather for `flush_after_` and writes them.
  // An idle program's log thus wakes nothing, and a busy one writes at most once a period.
  void flush_loop() {
    std::unique_lock<std::mutex> lock(pending_mutex_);
    for (;;) {
      pending_changed_.wait(lock, [this] { return pending_ || closing_; });
      if (closing_) return;
      pending_changed_.wait_for(lock, flush_after_, [this] { return closing_; });
      pending_ = false;
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  std::FILE* out_;
  const std::chrono::milliseconds flush_after_;
  const bool owned_;
  std::mutex pending_mutex_;
  std::condition_variable pending_changed_;
  bool pending_ = false;
  bool closing_ = false;
  std::thread flusher_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> gathering_sink(std::FILE* out, std::chrono::milliseconds flush_after) {
  return std::make_shared<GatheringSink>(out, flush_after);
}

void log_to_standard_error() {
  auto previous = spdlog::default_logger();
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (::isatty(STDERR_FILENO)) {
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  } else {
    // A stream of its own, buffered: the process's stderr writes every line as it comes, and
    // its other writers (std::cerr) keep that.
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    std::FILE* own = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (own) {
      sink = std::make_shared<GatheringSink>(own, std::chrono::seconds(1), true);
    } else {
      if (fd >= 0) ::close(fd);
      sink = gathering_sink(stderr, std::chrono::seconds(1));
    }
  }
  auto logger = std::make_shared<spdlog::logger>(previous->name(), std::move(sink));
  logger->set_level(previous->level());
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace kelp_proxy
