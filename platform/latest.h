#pragma once
// A latest-value channel: one value that writers change under a write lock, each change marking a
// new version and waking every subscriber; readers copy it under a read lock. A subscriber sees
// only the latest value: one that falls behind skips the versions in between.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kelp {

template <class T>
class Latest {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::shared_mutex mu;
    T value;
    std::atomic<std::uint64_t> version{0};
    std::mutex wait_mu;  // only pairs the condition variable with the version
    std::condition_variable changed;
  };

 public:
  class Subscriber {
   public:
    // Whether a version newer than the last one taken exists.
    bool has_changed() const { return state_->version.load() != seen_; }
    // The latest value; marks its version as taken.
    T take() {
      std::shared_lock lock(state_->mu);
      seen_ = state_->version.load();
      return state_->value;
    }
    // Waits until a newer version exists or the time is up; whether one exists.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(state_->wait_mu);
      return state_->changed.wait_for(lock, timeout, [&] { return state_->version.load() != seen_; });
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
    {
      std::unique_lock lock(state_->mu);
      f(state_->value);
      state_->version.fetch_add(1);
    }
    { std::lock_guard wake(state_->wait_mu); }  // a waiter between its check and its wait sees the new version
    state_->changed.notify_all();
  }
  std::uint64_t version() const { return state_->version.load(); }

  // A subscriber positioned at the current version.
  Subscriber subscribe() const { return Subscriber(state_, state_->version.load()); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelp
