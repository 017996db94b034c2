#pragma once
// A shared value replaced whole (configuration, rules, clients). Readers take a copy of the
// pointer under a short lock; libstdc++ 12's std::atomic<std::shared_ptr> trips ThreadSanitizer.
#include <memory>
#include <mutex>

namespace kelp {

template <class T>
class Holder {
 public:
  Holder() = default;
  explicit Holder(std::shared_ptr<const T> v) : value_(std::move(v)) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    value_.swap(v);
    // the old value is released after the lock, in v's destructor
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace kelp
