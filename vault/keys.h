#pragma once
// The vault's sub-keys, derived from the master key, and what it does with them: keyed MACs that
// find a value or a response id without storing it, and AES-256-GCM for the stored values.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "vault/error.h"
#include "vault/key_source.h"

// OpenSSL's cipher and cipher context, used through pointers only (keys.cc includes OpenSSL).
struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace kelp_vault {

// Fixed for good: every vault file written so far depends on these bytes (a vault opened with
// other labels fails its key check). HKDF-SHA256 info labels of the three sub-keys, and the one
// part of the MAC stored as the key check.
inline constexpr std::string_view kCipherLabel = "kelp vault encryption v1";
inline constexpr std::string_view kLookupLabel = "kelp vault lookup v1";
inline constexpr std::string_view kScopeLabel = "kelp scope v1";
inline constexpr std::string_view kKeyCheckLabel = "kelp key check";
static_assert(kCipherLabel.size() == 24 && kLookupLabel.size() == 20 && kScopeLabel.size() == 13 &&
              kKeyCheckLabel.size() == 14);

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Mac = std::array<std::uint8_t, 32>;
using SubKey = std::array<std::uint8_t, 32>;

// HKDF-SHA256 (RFC 5869) without salt; `out` gets out.size() bytes. False when OpenSSL fails.
bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info, std::span<std::uint8_t> out);

class Keys {
 public:
  // Sub-keys from the master key; fails only when OpenSSL cannot provide HKDF, HMAC or AES-GCM.
  [[nodiscard]] static kelp::expected<Keys, Error> derive(const MasterKey& master);

  Keys(Keys&&) noexcept;
  Keys& operator=(Keys&&) = delete;
  ~Keys();

  // HMAC-SHA256 under the lookup key over each part as its length (u64 little-endian) and bytes.
  Mac mac(std::initializer_list<std::string_view> parts) const;
  // Nonce, ciphertext and tag; the associated data binds it to (scope, kind, n).
  [[nodiscard]] kelp::expected<std::string, Error> encrypt(std::string_view scope, std::string_view kind,
                                                           std::uint64_t n, std::string_view value) const;
  // The value, or Decrypt when the stored bytes do not authenticate for (scope, kind, n) or are
  // not UTF-8.
  [[nodiscard]] kelp::expected<std::string, Error> decrypt(std::string_view scope, std::string_view kind,
                                                           std::uint64_t n, std::string_view stored) const;

  const SubKey& scope_key() const { return scope_key_; }

 private:
  friend class Sealer;
  Keys() = default;
  SubKey cipher_key_{};
  SubKey lookup_key_{};
  SubKey scope_key_{};
  evp_cipher_st* cipher_ = nullptr;
  struct MacStates;  // SHA-256 after the HMAC key's inner and outer blocks
  std::unique_ptr<MacStates> mac_;
};

// Encrypts values one after another as Keys::encrypt does, for a batch: the cipher is keyed once
// and the nonces are drawn from the system source several at a time. For one thread; `keys`
// must outlive it.
class Sealer {
 public:
  // `values`: how many values are expected (nonces are drawn for up to that many at once).
  Sealer(const Keys& keys, std::size_t values);
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer();

  [[nodiscard]] kelp::expected<std::string, Error> seal(std::string_view scope, std::string_view kind,
                                                        std::uint64_t n, std::string_view value);

 private:
  const Keys& keys_;
  std::size_t expected_;
  evp_cipher_ctx_st* ctx_ = nullptr;  // keyed at the first value
  bool keyed_ = false;
  std::string ad_;  // the value's associated data
  std::array<std::uint8_t, 21 * kNonceSize> nonces_{};  // one system call hands out 256 bytes at most
  std::size_t nonce_at_ = 0, nonce_end_ = 0;
};

}  // namespace kelp_vault
