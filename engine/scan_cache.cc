#include "engine/scan_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/random.h"

namespace kelp_engine {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The process's digest key; `aes` is null when it could not be made.
struct DigestKey {
  EVP_CIPHER* aes = nullptr;
  std::array<std::uint8_t, 32> key{};
  DigestKey() {
    if (kelp_platform::random_bytes(key)) aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  }
};

}  // namespace

std::optional<ScanKey> scan_key(std::uint64_t generation, std::string_view text) {
  static const DigestKey process;
  if (!process.aes) return std::nullopt;
  // One context per thread with the key set once (its schedule is the costly part); each digest
  // starts it afresh. The digests are compared inside this process only and nothing is
  // encrypted, so one nonce serves for all of them.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx = [] {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
    if (c && EVP_EncryptInit_ex2(c.get(), process.aes, process.key.data(), nullptr, nullptr) != 1) c.reset();
    return c;
  }();
  if (!ctx) return std::nullopt;
  static constexpr unsigned char kNonce[12] = {};
  unsigned char gen[8];
  for (int i = 0; i < 8; ++i) gen[i] = static_cast<unsigned char>(generation >> (8 * i));
  int n = 0;
  bool ok = EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, kNonce, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, gen, sizeof gen) == 1;
  for (std::size_t at = 0; ok && at < text.size();) {
    const int piece = static_cast<int>(std::min<std::size_t>(text.size() - at, std::size_t{1} << 30));
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(text.data() + at), piece) == 1;
    at += static_cast<std::size_t>(piece);
  }
  unsigned char none[16];
  ScanKey key;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), none, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(key.size()), key.data()) == 1;
  if (!ok) return std::nullopt;
  return key;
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

std::shared_ptr<const Scanned> ScanCache::get(const ScanKey& key) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->scanned;
}

void ScanCache::put(const ScanKey& key, std::shared_ptr<const Scanned> scanned) {
  const std::size_t c = cost(*scanned);
  if (c > budget_) return;
  std::list<Entry> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  if (const auto it = index_.find(key); it != index_.end()) {
    used_ -= it->second->cost;
    dropped.splice(dropped.end(), lru_, it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{key, std::move(scanned), c});
  index_.emplace(key, lru_.begin());
  used_ += c;
  while (used_ > budget_ && !lru_.empty()) {
    used_ -= lru_.back().cost;
    index_.erase(lru_.back().key);
    dropped.splice(dropped.end(), lru_, std::prev(lru_.end()));
  }
}

void ScanCache::clear() {
  std::list<Entry> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(lru_);
  index_.clear();
  used_ = 0;
}

std::size_t ScanCache::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t ScanCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace kelp_engine
