#include "engine/scan_cache.h"

#include <openssl/evp.h>
#include <openssl/modes.h>

#include <cstring>
#include <memory>

#include "platform/random.h"

namespace kelp_engine {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// AES-256 on single blocks for the GCM state: the hash key once, and the counter block of the
// one nonce at every digest, which is the same block each time and so is kept.
struct ScanDigest::Block {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ecb;
  unsigned char last_in[16] = {}, last_out[16] = {};
  bool has_last = false;

  explicit Block(const std::array<std::uint8_t, 32>& key) : ecb(EVP_CIPHER_CTX_new()) {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    const bool ok = ecb && aes && EVP_EncryptInit_ex2(ecb.get(), aes, key.data(), nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ecb.get(), 0) == 1;
    EVP_CIPHER_free(aes);
    if (!ok) ecb.reset();
  }

  // The block function the GCM state calls; it cannot fail, so a failed encryption gives a block
  // of zeros and `failed` tells the digest to give no key.
  bool failed = false;
  static void encrypt(const unsigned char in[16], unsigned char out[16], const void* self) {
    auto* b = const_cast<Block*>(static_cast<const Block*>(self));
    if (b->has_last && std::memcmp(in, b->last_in, 16) == 0) {
      std::memcpy(out, b->last_out, 16);
      return;
    }
    int n = 0;
    if (EVP_EncryptUpdate(b->ecb.get(), out, &n, in, 16) != 1 || n != 16) {
      std::memset(out, 0, 16);
      b->failed = true;
      return;
    }
    std::memcpy(b->last_in, in, 16);
    std::memcpy(b->last_out, out, 16);
    b->has_last = true;
  }
};

ScanDigest::ScanDigest(const std::array<std::uint8_t, 32>& key) : block_(std::make_unique<Block>(key)) {
  if (!block_->ecb) return;
  gcm_ = CRYPTO_gcm128_new(block_.get(), &Block::encrypt);
  if (gcm_ && block_->failed) {
    CRYPTO_gcm128_release(gcm_);
    gcm_ = nullptr;
  }
}

ScanDigest::~ScanDigest() {
  if (gcm_) CRYPTO_gcm128_release(gcm_);
}

std::optional<ScanKey> ScanDigest::operator()(std::uint64_t generation, std::string_view text) {
  if (!gcm_) return std::nullopt;
  // The digests are compared inside this process only and nothing is encrypted, so one nonce
  // serves for all of them.
  static constexpr unsigned char kNonce[12] = {};
  unsigned char gen[8];
  for (int i = 0; i < 8; ++i) gen[i] = static_cast<unsigned char>(generation >> (8 * i));
  block_->failed = false;
  CRYPTO_gcm128_setiv(gcm_, kNonce, sizeof kNonce);
  if (CRYPTO_gcm128_aad(gcm_, gen, sizeof gen) != 0 ||
      CRYPTO_gcm128_aad(gcm_, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 0) {
    return std::nullopt;
  }
  ScanKey key;
  CRYPTO_gcm128_tag(gcm_, key.data(), key.size());
  if (block_->failed) return std::nullopt;
  return key;
}

std::optional<ScanKey> scan_key(std::uint64_t generation, std::string_view text, KeyOf of) {
  constexpr std::uint64_t kCount = std::uint64_t{1} << 56;
  if (generation >= kCount) return std::nullopt;
  generation |= static_cast<std::uint64_t>(of) << 56;
  // The process's key, drawn once; each thread makes its own tables from it.
  static const std::optional<std::array<std::uint8_t, 32>> process = [] {
    std::array<std::uint8_t, 32> key{};
    return kelp_platform::random_bytes(key) ? std::optional(key) : std::nullopt;
  }();
  if (!process) return std::nullopt;
  thread_local ScanDigest digest(*process);
  return digest(generation, text);
}

std::size_t ScanCache::KeyHash::operator()(const ScanKey& k) const noexcept {
  std::size_t h;  // the key is a keyed digest already: any eight of its bytes are a good hash
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

std::size_t ScanCache::cost(const Scanned& scanned) {
  std::size_t c = 96 + 56 * scanned.matches.size() + 24 * scanned.tokens.size();
  for (const Match& m : scanned.matches) {
    if (m.source.type == Source::Type::regex && m.source.rule) c += m.source.rule->size();
  }
  return c;
}

std::size_t ScanCache::cost(const StringPlan& plan) {
  return cost(plan.found) + plan.values.size() + sizeof(StringPlan::Hole) * plan.holes.size();
}

void ScanCache::unlink(Slot& s) {
  Node& n = s.second;
  (n.newer ? n.newer->second.older : newest_) = n.older;
  (n.older ? n.older->second.newer : oldest_) = n.newer;
  n.newer = n.older = nullptr;
}

void ScanCache::push_front(Slot& s) {
  s.second.older = newest_;
  (newest_ ? newest_->second.newer : oldest_) = &s;
  newest_ = &s;
}

void ScanCache::erase(Slot& s, Dropped& dropped) {
  unlink(s);
  used_ -= cost(s.second);
  dropped.push_back(std::move(s.second.scanned));
  dropped.push_back(std::move(s.second.plan));
  const ScanKey key = s.first;  // not a view into the node being erased
  index_.erase(key);
}

ScanCache::Slot* ScanCache::find(const ScanKey& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  if (newest_ != &*it) {
    unlink(*it);
    push_front(*it);
  }
  return &*it;
}

std::shared_ptr<const Scanned> ScanCache::get(const ScanKey& key) {
  std::lock_guard lock(mu_);
  const Slot* s = find(key);
  return s ? s->second.scanned : nullptr;
}

std::shared_ptr<const StringPlan> ScanCache::get_plan(const ScanKey& key) {
  std::lock_guard lock(mu_);
  const Slot* s = find(key);
  return s ? s->second.plan : nullptr;
}

void ScanCache::put(const ScanKey& key, std::shared_ptr<const Scanned> scanned) {
  const std::size_t c = cost(*scanned);
  Node n;
  n.scanned = std::move(scanned);
  store(key, std::move(n), c);
}

void ScanCache::put(const ScanKey& key, std::shared_ptr<const StringPlan> plan) {
  const std::size_t c = cost(*plan);
  Node n;
  n.plan = std::move(plan);
  store(key, std::move(n), c);
}

void ScanCache::store(const ScanKey& key, Node node, std::size_t c) {
  if (c > budget_) return;
  Dropped dropped;
  std::lock_guard lock(mu_);
  auto [it, added] = index_.try_emplace(key);
  if (!added) {
    unlink(*it);
    used_ -= cost(it->second);
    dropped.push_back(std::move(it->second.scanned));
    dropped.push_back(std::move(it->second.plan));
  }
  it->second.scanned = std::move(node.scanned);
  it->second.plan = std::move(node.plan);
  push_front(*it);
  used_ += c;
  while (used_ > budget_ && oldest_) erase(*oldest_, dropped);
}

void ScanCache::clear() {
  Map dropped;
  std::lock_guard lock(mu_);
  dropped.swap(index_);
  newest_ = oldest_ = nullptr;
  used_ = 0;
}

std::size_t ScanCache::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t ScanCache::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

}  // namespace kelp_engine
