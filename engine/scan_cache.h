#pragma once
// Detection results of long texts, kept within a byte budget: AI tools resend the whole
// conversation with every request, so the same long texts come back again and again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "engine/report.h"
#include "engine/string_plan.h"

struct gcm128_context;  // OpenSSL's GCM state

namespace kelp_engine {

// A keyed digest of the rules' generation (8 bytes, little-endian) and the text: GHASH under a
// key the process draws at random at its first use (AES-256-GCM with the two as its only
// authenticated data). For two texts fixed without that key, which never leaves the process,
// the chance that they share a digest is below one in 2^100; it runs at several GB/s with the
// processor's AES and carry-less multiply, where SHA-256 ran at 1.6, so the warm path is not
// bounded by hashing. nullopt when the system random source gave no key: nothing is cached then.
using ScanKey = std::array<std::uint8_t, 16>;
// What a key stands for: the scan of a text, or a string of a request body with all that was
// found in it (engine/string_plan.h), handed over as text or as JSON text. Keys of two of them
// never meet, whatever the bytes: the top byte of the generation (a count that never gets there)
// carries it.
enum class KeyOf : std::uint8_t { scan, body_text, body_json };
std::optional<ScanKey> scan_key(std::uint64_t generation, std::string_view text, KeyOf of = KeyOf::scan);

// The digest under a given key, with the key's tables made once: a short text costs a few
// hundred instructions, where setting up a cipher context for each one cost thousands. One
// object serves one thread at a time.
class ScanDigest {
 public:
  explicit ScanDigest(const std::array<std::uint8_t, 32>& key);
  ~ScanDigest();
  ScanDigest(const ScanDigest&) = delete;
  ScanDigest& operator=(const ScanDigest&) = delete;

  bool ready() const { return gcm_ != nullptr; }
  // nullopt when not ready.
  std::optional<ScanKey> operator()(std::uint64_t generation, std::string_view text);

 private:
  struct Block;
  std::unique_ptr<Block> block_;
  ::gcm128_context* gcm_ = nullptr;
};

// Texts shorter than this are scanned every time: below it a digest and a locked lookup save
// little over scanning. Short values (the fields of the JSON that tools answer with) come back
// with every request of a conversation, so the threshold sits low; on the request benchmark's
// re-sent chat body, 16 took a fifth off the instructions of 256.
inline constexpr std::size_t kMinCachedText = 16;

class ScanCache {
 public:
  explicit ScanCache(std::size_t budget) : budget_(budget) {}
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  std::size_t budget() const { return budget_; }
  // Null when the key holds nothing, or holds the other kind of entry.
  std::shared_ptr<const Scanned> get(const ScanKey& key);
  std::shared_ptr<const StringPlan> get_plan(const ScanKey& key);
  // A result costing more than the whole budget is not stored and evicts nothing.
  void put(const ScanKey& key, std::shared_ptr<const Scanned> scanned);
  void put(const ScanKey& key, std::shared_ptr<const StringPlan> plan);
  void clear();

  std::size_t used() const;
  std::size_t size() const;
  // The bytes an entry is charged: its records, and the names of regex rules it points to.
  static std::size_t cost(const Scanned& scanned);
  // A plan's findings, the values' text and the holes.
  static std::size_t cost(const StringPlan& plan);

 private:
  struct KeyHash {
    std::size_t operator()(const ScanKey& k) const noexcept;
  };
  // One allocation per entry: the map's node holds the result and the links of the order of use
  // (a large body adds an entry for every distinct text, and a list beside the map cost a second
  // node per entry). The cost is worked out again when an entry leaves, not stored.
  struct Node;
  using Slot = std::pair<const ScanKey, Node>;  // the map's element, which stays put
  struct Node {
    std::shared_ptr<const Scanned> scanned;  // one of the two
    std::shared_ptr<const StringPlan> plan;
    Slot* newer = nullptr;
    Slot* older = nullptr;
  };
  using Map = std::unordered_map<ScanKey, Node, KeyHash>;

  using Dropped = std::vector<std::shared_ptr<const void>>;  // released after the lock
  static std::size_t cost(const Node& n) { return n.scanned ? cost(*n.scanned) : cost(*n.plan); }
  Slot* find(const ScanKey& key);  // made the most recent; under the lock
  void store(const ScanKey& key, Node node, std::size_t cost);
  void unlink(Slot& s);
  void push_front(Slot& s);
  // Takes the entry out, its result into `dropped`.
  void erase(Slot& s, Dropped& dropped);

  const std::size_t budget_;
  mutable std::mutex mu_;
  Map index_;
  Slot* newest_ = nullptr;
  Slot* oldest_ = nullptr;
  std::size_t used_ = 0;
};

}  // namespace kelp_engine
