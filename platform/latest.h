#pragma once
// A latest-value channel: one value that writers change under a write lock, each change marking a
// new version and waking every subscriber; readers copy it under a read lock. A subscriber sees
// only the latest value: one that falls behind skips the versions in between. The publisher may
// close the channel (when it goes away); waiting subscribers then wake and learn it.
//
// Waiting comes in two forms: wait_for blocks the calling thread; on_change hands a callback to
// the next update (or the close), which an async task turns into a wait that holds no thread
// (platform/latest_wait.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace kelp {

// The versions of one channel and who waits for the next: independent of the value's type, so
// that waiting can be written once.
class ChangeSignal {
 public:
  std::uint64_t version() const { return version_.load(); }
  bool closed() const { return closed_.load(); }

  // Calls `wake` once, on the thread of the next update or of the close, unless a version other
  // than `seen` exists already or the channel is closed: then it is not kept and the answer is
  // false (the caller goes on at once).
  bool on_change(std::uint64_t seen, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (version_.load() != seen || closed_.load()) return false;
    wakers_.push_back(std::move(wake));
    return true;
  }

  // Blocks until a version other than `seen` exists, the channel is closed or the time is up;
  // whether another version exists.
  template <class Rep, class Period>
  bool wait_for(std::uint64_t seen, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return version_.load() != seen || closed_.load(); });
    return version_.load() != seen;
  }

  using Wakers = std::vector<std::function<void()>>;
  // A new version; the channel calls it inside its write, then wake() with what it answers
  // outside, so that no callback runs under the value's lock.
  [[nodiscard]] Wakers advance() {
    Wakers wakers;
    std::lock_guard lock(mu_);  // a waiter between its check and its wait sees the new version
    version_.fetch_add(1);
    wakers.swap(wakers_);
    return wakers;
  }
  void wake(Wakers wakers) {
    cv_.notify_all();
    for (auto& w : wakers) w();
  }

  void close() {
    Wakers wakers;
    {
      std::lock_guard lock(mu_);
      closed_.store(true);
      wakers.swap(wakers_);
    }
    wake(std::move(wakers));
  }

 private:
  std::atomic<std::uint64_t> version_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Wakers wakers_;
};

template <class T>
class Latest {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::shared_mutex mu;
    T value;
    ChangeSignal signal;
  };

 public:
  class Subscriber {
   public:
    // Whether a version newer than the last one taken exists.
    bool has_changed() const { return state_->signal.version() != seen_; }
    // Whether the publisher closed the channel.
    bool closed() const { return state_->signal.closed(); }
    // The latest value; marks its version as taken.
    T take() {
      std::shared_lock lock(state_->mu);
      seen_ = state_->signal.version();
      return state_->value;
    }
    // Waits until a newer version exists, the channel closes or the time is up; whether a newer
    // version exists.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
      return state_->signal.wait_for(seen_, timeout);
    }
    // The version last taken and the channel's signal, for waits of other kinds.
    std::uint64_t seen() const { return seen_; }
    const std::shared_ptr<ChangeSignal> signal() const {
      return std::shared_ptr<ChangeSignal>(state_, &state_->signal);
    }

   private:
    friend class Latest;
    Subscriber(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  explicit Latest(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  T get() const {
    std::shared_lock lock(state_->mu);
    return state_->value;
  }
  // Runs `f(const T&)` under the read lock and returns what it returns.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(state_->mu);
    return f(static_cast<const T&>(state_->value));
  }
  // Runs `f(T&)` under the write lock, then marks a new version and wakes the subscribers, whether
  // or not `f` changed anything.
  template <class F>
  void update(F&& f) {
    ChangeSignal::Wakers wakers;
    {
      std::unique_lock lock(state_->mu);
      f(state_->value);
      wakers = state_->signal.advance();
    }
    state_->signal.wake(std::move(wakers));
  }
  std::uint64_t version() const { return state_->signal.version(); }

  // Wakes every waiting subscriber for good; later waits return at once. Updates still work.
  void close() { state_->signal.close(); }
  bool closed() const { return state_->signal.closed(); }

  // A subscriber positioned at the current version.
  Subscriber subscribe() const { return Subscriber(state_, state_->signal.version()); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelp
