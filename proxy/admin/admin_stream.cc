#include "proxy/admin/admin_stream.h"

#include <atomic>
#include <mutex>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text/json.h"

namespace kelp_proxy::admin {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

// The meeting point of the status publisher (any thread) and the stream's task: a change puts
// one token into a channel of one place, which the task takes while it also waits for its
// keep-alive timer. A change arriving while a token waits adds nothing.
struct Wake {
  explicit Wake(const net::any_io_executor& ex) : channel(ex, 1) {}
  net::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::atomic<bool> armed{false};
};

// The last event built, by status channel and version: the streams of one status wake together
// on each change, and the first of them builds the view that all of them send.
class EventCache {
 public:
  template <class Build>
  std::string get(const std::shared_ptr<kelp::ChangeSignal>& channel, std::uint64_t version, Build&& build) {
    {
      std::lock_guard lock(mu_);
      if (same(channel) && version_ == version) return text_;
    }
    std::string text = build();
    std::lock_guard lock(mu_);
    if (!same(channel) || version > version_) {
      channel_ = channel;
      version_ = version;
      text_ = text;
    }
    return text;
  }

 private:
  bool same(const std::shared_ptr<kelp::ChangeSignal>& channel) const {
    return !channel_.expired() && !channel_.owner_before(channel) && !channel.owner_before(channel_);
  }
  std::mutex mu_;
  std::weak_ptr<kelp::ChangeSignal> channel_;
  std::uint64_t version_ = 0;
  std::string text_;
};

EventCache& shared_events() {
  static EventCache cache;
  return cache;
}

class StatusEvents final : public BodyStream {
 public:
  StatusEvents(std::shared_ptr<AdminService> service, StreamTiming timing)
      : service_(std::move(service)), timing_(timing), subscriber_(service_->core->stats.subscribe()) {}

  net::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    if (!first_) {
      const auto ex = co_await net::this_coro::executor;
      if (!wake_) wake_ = std::make_shared<Wake>(ex);
      if (std::chrono::steady_clock::now() < last_event_ + timing_.gap) {
        net::steady_timer gap(ex, last_event_ + timing_.gap);
        co_await gap.async_wait(net::use_awaitable);
      }
      while (!subscriber_.has_changed() && !subscriber_.closed()) {
        arm();
        net::steady_timer idle(ex, timing_.keep_alive);
        auto woken = wake_->channel.async_receive(net::use_awaitable);
        auto timed_out = idle.async_wait(net::use_awaitable);
        auto which = co_await (std::move(woken) || std::move(timed_out));
        if (which.index() == 1) co_return std::optional<std::string>(":\n\n");
      }
      if (!subscriber_.has_changed()) co_return std::optional<std::string>();  // the publisher is gone
      net::steady_timer settle(ex, timing_.settle);
      co_await settle.async_wait(net::use_awaitable);
    }
    first_ = false;
    last_event_ = std::chrono::steady_clock::now();
    (void)subscriber_.take();  // marks what the view below shows as seen
    std::string event = shared_events().get(subscriber_.signal(), subscriber_.seen(), [&] {
      std::string text = "data: ";
      kelp_text::json::write(to_json(service_->status()), text);
      return text + "\n\n";
    });
    co_return std::optional<std::string>(std::move(event));
  }

 private:
  // Hands the next change to the channel, unless an earlier request for it is still pending.
  void arm() {
    if (wake_->armed.exchange(true)) return;
    std::weak_ptr<Wake> weak = wake_;
    const bool waiting = subscriber_.signal()->on_change(subscriber_.seen(), [weak] {
      if (auto w = weak.lock()) {
        w->armed = false;
        w->channel.try_send(boost::system::error_code());
      }
    });
    if (!waiting) {
      wake_->armed = false;
      wake_->channel.try_send(boost::system::error_code());
    }
  }

  std::shared_ptr<AdminService> service_;
  StreamTiming timing_;
  Stats::Subscriber subscriber_;
  std::shared_ptr<Wake> wake_;
  bool first_ = true;
  std::chrono::steady_clock::time_point last_event_;
};

}  // namespace

HttpResponse status_stream(std::shared_ptr<AdminService> service, StreamTiming timing) {
  HttpResponse r;
  r.status = 200;
  r.set_header("content-type", "text/event-stream");
  r.set_header("cache-control", "no-cache");
  r.body = std::make_unique<StatusEvents>(std::move(service), timing);
  return r;
}

}  // namespace kelp_proxy::admin
