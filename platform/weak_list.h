#pragma once
// Weak references to objects that come and go, kept for one last pass over the ones still alive
// (the tasks parked on an event loop, destroyed as the loop shuts down). Expired entries are
// dropped as the list doubles, so a long-lived owner does not grow with everything it ever held.
// Not locked: the owner guards it.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kelp {

template <class T>
class WeakList {
 public:
  void add(const std::shared_ptr<T>& item) {
    if (items_.size() >= pruned_at_ * 2) {
      std::erase_if(items_, [](const std::weak_ptr<T>& w) { return w.expired(); });
      pruned_at_ = std::max<std::size_t>(items_.size(), kFloor);
    }
    items_.push_back(item);
  }

  // Everything added since the last take, expired ones included; the list is left empty.
  std::vector<std::weak_ptr<T>> take() { return std::exchange(items_, {}); }

  std::size_t size() const { return items_.size(); }

 private:
  static constexpr std::size_t kFloor = 16;
  std::vector<std::weak_ptr<T>> items_;
  std::size_t pruned_at_ = kFloor;
};

}  // namespace kelp
