#include "engine/scan_cache.h"

#include <openssl/evp.h>

#include <cstring>

namespace kelp_engine {

ScanKey scan_key(std::uint64_t generation, std::string_view text) {
  unsigned char gen[8];
  for (int i = 0; i < 8; ++i) gen[i] = static_cast<unsigned char>(generation >> (8 * i));
  // one digest context per thread, reset for every key
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // fetched once: naming the digest at every init costs a provider lookup under a lock
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ScanKey key;
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx.get(), sha256, nullptr);
  EVP_DigestUpdate(ctx.get(), gen, sizeof gen);
  EVP_DigestUpdate(ctx.get(), text.data(), text.size());
  EVP_DigestFinal_ex(ctx.get(), key.data(), &len);
  return key;
}

std::size_t ScanCache::KeyHash::operator()(const ScanKey& k) const noexcept {
  std::size_t h;  // the key is a digest already: any eight of its bytes are a good hash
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
