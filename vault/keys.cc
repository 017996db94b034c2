#include "vault/keys.h"

// The SHA-256 functions that work on a state the caller holds are deprecated in OpenSSL 3 in
// favour of EVP, whose contexts cannot be copied without an allocation (see Keys::mac).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "text/unicode.h"
#include "platform/random.h"

namespace kelp_vault {

struct Keys::MacStates {
  SHA256_CTX inner, outer;
};

namespace {

// scope, NUL, kind, NUL, the number in decimal digits, in place of what `ad` held
void associated_data(std::string& ad, std::string_view scope, std::string_view kind, std::uint64_t n) {
  ad.clear();
  ad.reserve(scope.size() + kind.size() + 22);
  ad.append(scope);
  ad.push_back('\0');
  ad.append(kind);
  ad.push_back('\0');
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  ad.append(digits, r.ptr);
}

std::string associated_data(std::string_view scope, std::string_view kind, std::uint64_t n) {
  std::string ad;
  associated_data(ad, scope, kind, n);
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

  // HMAC (RFC 2104) with a key shorter than SHA-256's block: the key padded with zeros, XORed
  // with the inner and outer pads, is each one block hashed once here.
  k.mac_ = std::make_unique<MacStates>();
  std::array<std::uint8_t, SHA256_CBLOCK> pad{};
  static_assert(sizeof k.lookup_key_ <= SHA256_CBLOCK);
  bool ok = true;
  for (auto [state, x] : {std::pair{&k.mac_->inner, std::uint8_t{0x36}}, std::pair{&k.mac_->outer, std::uint8_t{0x5c}}}) {
    pad.fill(x);
    for (std::size_t i = 0; i < k.lookup_key_.size(); ++i) pad[i] = static_cast<std::uint8_t>(k.lookup_key_[i] ^ x);
    ok = ok && SHA256_Init(state) == 1 && SHA256_Update(state, pad.data(), pad.size()) == 1;
  }
  OPENSSL_cleanse(pad.data(), pad.size());
  if (!ok) return kelp::make_unexpected(Error::io("HMAC-SHA256 is not available"));
  return k;
}

Keys::Keys(Keys&& o) noexcept
    : cipher_key_(o.cipher_key_), lookup_key_(o.lookup_key_), scope_key_(o.scope_key_), cipher_(o.cipher_),
      mac_(std::move(o.mac_)) {
  o.cipher_ = nullptr;
}

Keys::~Keys() {
  if (mac_) OPENSSL_cleanse(mac_.get(), sizeof *mac_);
  EVP_CIPHER_free(cipher_);
  OPENSSL_cleanse(cipher_key_.data(), cipher_key_.size());
  OPENSSL_cleanse(lookup_key_.data(), lookup_key_.size());
  OPENSSL_cleanse(scope_key_.data(), scope_key_.size());
}

Mac Keys::mac(std::initializer_list<std::string_view> parts) const {
  // The hash states after the key's blocks are copied, not computed again: OpenSSL's MAC
  // interface would allocate and key a context for every MAC, several times the cost of the
  // hashing itself. The copies are this call's own, so threads share only the read-only states.
  SHA256_CTX ctx = mac_->inner;
  // A short message (a value with its scope and kind) is laid out whole and hashed in one call
  // in place of two per part; the bytes hashed are the same.
  std::uint8_t message[256];
  std::size_t size = 0;
  for (const std::string_view part : parts) size += sizeof(std::uint64_t) + part.size();
  const bool whole = size <= sizeof message;
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    std::uint8_t len[8];
    std::uint64_t n = part.size();
    for (auto& b : len) {
      b = static_cast<std::uint8_t>(n & 0xff);
      n >>= 8;
    }
    if (whole) {
      std::memcpy(message + at, len, sizeof len);
      if (!part.empty()) std::memcpy(message + at + sizeof len, part.data(), part.size());
      at += sizeof len + part.size();
    } else {
      SHA256_Update(&ctx, len, sizeof len);
      SHA256_Update(&ctx, part.data(), part.size());
    }
  }
  if (whole) {
    SHA256_Update(&ctx, message, at);
    OPENSSL_cleanse(message, at);
  }
  std::uint8_t inner[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner, &ctx);
  ctx = mac_->outer;
  SHA256_Update(&ctx, inner, sizeof inner);
  Mac out{};
  SHA256_Final(out.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(inner, sizeof inner);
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
  // The buffer is the sealer's, kept from value to value: it holds no secret.
  std::string& ad = ad_;
  associated_data(ad, scope, kind, n);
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
