#include "proxy/core/background.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>

#include "proxy/core/core.h"

namespace kelp_proxy {

namespace net = boost::asio;

namespace {

// A round of work, then a wait until the next deadline (period after the previous one, or at
// once when the round overran it).
class Periodic : public std::enable_shared_from_this<Periodic> {
 public:
  // `round` gets a callback to call, on any thread, when the round is over.
  using Round = std::function<void(std::function<void()> done)>;

  Periodic(const net::any_io_executor& runtime, std::chrono::steady_clock::duration period, Round round)
      : runtime_(runtime), timer_(runtime), period_(period), round_(std::move(round)) {}

  void start() {
    next_ = std::chrono::steady_clock::now();
    net::post(runtime_, [self = shared_from_this()] { self->run(); });
  }

 private:
  void run() {
    round_([self = shared_from_this()] { net::post(self->runtime_, [self] { self->wait(); }); });
  }

  void wait() {
    next_ = std::max(next_ + period_, std::chrono::steady_clock::now());
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->run();
    });
  }

  net::any_io_executor runtime_;
  net::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  Round round_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

void spawn_maintenance(std::shared_ptr<Core> core, const net::any_io_executor& runtime) {
  std::make_shared<Periodic>(runtime, kMaintenancePeriod, [core = std::move(core)](std::function<void()> done) {
    core->maintain();
    done();
  })->start();
}

void spawn_desktop_check(std::shared_ptr<Core> core, const net::any_io_executor& runtime,
                         const net::any_io_executor& blocking) {
  std::make_shared<Periodic>(runtime, kDesktopCheckPeriod,
                             [core = std::move(core), blocking](std::function<void()> done) {
                               net::post(blocking, [core, done = std::move(done)] {
                                 try {
                                   core->check_desktop_apps();
                                 } catch (...) {
                                   // A failed check changes nothing; the next round tries again.
                                 }
                                 done();
                               });
                             })
      ->start();
}

}  // namespace kelp_proxy
