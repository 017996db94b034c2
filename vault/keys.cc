#include "vault/keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "text/unicode.h"
#include "platform/random.h"

namespace kelp_vault {

namespace {

// scope, NUL, kind, NUL, the number in decimal digits
std::string associated_data(std::string_view scope, std::string_view kind, std::uint64_t n) {
  std::string ad;
  ad.reserve(scope.size() + kind.size() + 22);
  ad.append(scope);
  ad.push_back('\0');
  ad.append(kind);
  ad.push_back('\0');
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  ad.append(digits, r.ptr);
  return ad;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

kelp::expected<Keys, Error> Keys::derive(const MasterKey& master) {
  Keys k;
  if (!hkdf_sha256(master, kCipherLabel, k.cipher_key_) || !hkdf_sha256(master, kLookupLabel, k.lookup_key_) ||
      !hkdf_sha256(master, kScopeLabel, k.scope_key_)) {
    return kelp::make_unexpected(Error::io("key derivation (HKDF-SHA256) is not available"));
  }
  k.cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!k.cipher_) return kelp::make_unexpected(Error::io("AES-256-GCM is not available"));

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return kelp::make_unexpected(Error::io("HMAC-SHA256 is not available"));
  k.mac_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (!k.mac_ || EVP_MAC_init(k.mac_, k.lookup_key_.data(), k.lookup_key_.size(), params) != 1) {
    return kelp::make_unexpected(Error::io("HMAC-SHA256 is not available"));
  }
  return k;
}

Keys::Keys(Keys&& o) noexcept
    : cipher_key_(o.cipher_key_), lookup_key_(o.lookup_key_), scope_key_(o.scope_key_), cipher_(o.cipher_),
      mac_(o.mac_) {
  o.cipher_ = nullptr;
  o.mac_ = nullptr;
}

Keys::~Keys() {
  EVP_MAC_CTX_free(mac_);
  EVP_CIPHER_free(cipher_);
  OPENSSL_cleanse(cipher_key_.data(), cipher_key_.size());
  OPENSSL_cleanse(lookup_key_.data(), lookup_key_.size());
  OPENSSL_cleanse(scope_key_.data(), scope_key_.size());
}

Mac Keys::mac(std::initializer_list<std::string_view> parts) const {
  Mac out{};
  // Copying the keyed context skips the key schedule on every call; the copy is this call's own,
  // so callers on many threads share nothing but the read-only original.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(mac_);
  if (!ctx) std::abort();  // allocation failure inside OpenSSL
  for (const std::string_view part : parts) {
    std::uint8_t len[8];
    std::uint64_t n = part.size();
    for (auto& b : len) {
      b = static_cast<std::uint8_t>(n & 0xff);
      n >>= 8;
    }
    EVP_MAC_update(ctx, len, sizeof len);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  std::size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

kelp::expected<std::string, Error> Keys::encrypt(std::string_view scope, std::string_view kind, std::uint64_t n,
                                                 std::string_view value) const {
  Sealer sealer(*this, 1);
  return sealer.seal(scope, kind, n, value);
}

Sealer::Sealer(const Keys& keys, std::size_t values) : keys_(keys), expected_(values) {}

Sealer::~Sealer() { EVP_CIPHER_CTX_free(ctx_); }

kelp::expected<std::string, Error> Sealer::seal(std::string_view scope, std::string_view kind, std::uint64_t n,
                                                std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX) - kTagSize) {
    return kelp::make_unexpected(Error::io("value too large to encrypt"));
  }
  if (nonce_at_ == nonce_end_) {
    const std::size_t count = std::clamp<std::size_t>(expected_, 1, nonces_.size() / kNonceSize);
    if (!kelp_platform::random_bytes({nonces_.data(), count * kNonceSize})) {
      return kelp::make_unexpected(Error::io("system random source"));
    }
    nonce_at_ = 0;
    nonce_end_ = count * kNonceSize;
    expected_ = expected_ > count ? expected_ - count : 1;
  }
  std::string out(kNonceSize + value.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(bytes, nonces_.data() + nonce_at_, kNonceSize);
  nonce_at_ += kNonceSize;
  const std::string ad = associated_data(scope, kind, n);
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  // Keyed once; every further value only sets its nonce, which restarts the cipher.
  const bool init = ctx_ && (keyed_ ? EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, bytes, nullptr) == 1
                                    : EVP_EncryptInit_ex2(ctx_, keys_.cipher_, keys_.cipher_key_.data(), bytes, nullptr) == 1);
  keyed_ = keyed_ || init;
  int len = 0;
  const bool ok =
      init &&
      EVP_EncryptUpdate(ctx_, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                        static_cast<int>(ad.size())) == 1 &&
      EVP_EncryptUpdate(ctx_, bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx_, bytes + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + value.size()) == 1;
  if (!ok) return kelp::make_unexpected(Error::io("AES-256-GCM encryption failed"));
  return out;
}

kelp::expected<std::string, Error> Keys::decrypt(std::string_view scope, std::string_view kind, std::uint64_t n,
                                                 std::string_view stored) const {
  if (stored.size() < kNonceSize + kTagSize || stored.size() > static_cast<std::size_t>(INT_MAX)) return kelp::make_unexpected(Error::decrypt());
  const auto* bytes = reinterpret_cast<const unsigned char*>(stored.data());
  const std::size_t ct_size = stored.size() - kNonceSize - kTagSize;
  std::string out(ct_size, '\0');
  const std::string ad = associated_data(scope, kind, n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex2(ctx.get(), cipher_, cipher_key_.data(), bytes, nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                        static_cast<int>(ad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes + kNonceSize,
                        static_cast<int>(ct_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(bytes + kNonceSize + ct_size)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok || !kelp_text::unicode::valid_utf8(out)) {
    OPENSSL_cleanse(out.data(), out.size());
    return kelp::make_unexpected(Error::decrypt());
  }
  return out;
}

}  // namespace kelp_vault
