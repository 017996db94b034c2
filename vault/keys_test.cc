#include "vault/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <set>

using kelp_vault::Keys;
using kelp_vault::MasterKey;

namespace {

std::string hex(std::span<const std::uint8_t> b) { return kelp_vault::to_hex(b); }

MasterKey counting_key() {
  MasterKey k;
  std::iota(k.begin(), k.end(), std::uint8_t{0});
  return k;
}

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The values below were computed once, outside this code (Python's hmac and hashlib), for the
// master key 00 01 .. 1f. Stored vault files depend on them: a change here means every vault
// written so far no longer opens.
constexpr std::string_view kCipherKey = "505dd64cd226dea8b2ccd879e7ba146ead5538e94f8bdf4de2ed2f29630d3a9d";
constexpr std::string_view kLookupKey = "0f85b84d82d24d4ecea23d95f799168e51ecf624e09345227be1fd7347cc26a5";
constexpr std::string_view kScopeKey = "d2a67f82ad26b2b9b9ab5667b4e17a816528489538297654f8c113ddfc1ba4ac";
constexpr std::string_view kKeyCheck = "5c13bd7df7a6f609e5aa95f0b275f267a4ee5cab31b92447169697dbe16cb267";
constexpr std::string_view kValueMac = "6681c9f8adcb2117a65a7c531fb2c8a5c46d5e4df62ff0ee22bfc2722ac1e80e";
constexpr std::string_view kResponseMac = "1b01b78e40e62e6c7d25e2361fd59ac6a47c5f712018e32019b667be5f2a1959";

}  // namespace

TEST(Hkdf, Rfc5869NoSaltVector) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  std::vector<std::uint8_t> out(42);
  ASSERT_TRUE(kelp_vault::hkdf_sha256(ikm, "", out));
  EXPECT_EQ(hex(out), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Keys, FixedDerivationAndMacs) {
  const MasterKey master = counting_key();
  std::array<std::uint8_t, 32> out{};
  ASSERT_TRUE(kelp_vault::hkdf_sha256(master, kelp_vault::kCipherLabel, out));
  EXPECT_EQ(hex(out), kCipherKey);
  ASSERT_TRUE(kelp_vault::hkdf_sha256(master, kelp_vault::kLookupLabel, out));
  EXPECT_EQ(hex(out), kLookupKey);

  auto keys = Keys::derive(master);
  ASSERT_TRUE(keys);
  EXPECT_EQ(hex(keys->scope_key()), kScopeKey);
  EXPECT_EQ(hex(keys->mac({kelp_vault::kKeyCheckLabel})), kKeyCheck);
  EXPECT_EQ(hex(keys->mac({"profile:default", "EMAIL", "a@b.c"})), kValueMac);
  EXPECT_EQ(hex(keys->mac({"response", "resp_1"})), kResponseMac);
  // the length prefixes keep the parts apart
  EXPECT_NE(keys->mac({"ab", "c"}), keys->mac({"a", "bc"}));
  EXPECT_NE(keys->mac({"abc"}), keys->mac({"abc", ""}));
}

// The MAC is HMAC-SHA256 under the lookup key, checked against OpenSSL's own HMAC for parts of
// every length around the hash's 64-byte blocks, one to three parts to a message, on both sides
// of the 256 bytes that are hashed in one call.
TEST(Keys, MacIsHmacSha256OfTheLengthPrefixedParts) {
  const MasterKey master = counting_key();
  std::array<std::uint8_t, 32> lookup{};
  ASSERT_TRUE(kelp_vault::hkdf_sha256(master, kelp_vault::kLookupLabel, lookup));
  auto keys = Keys::derive(master);
  ASSERT_TRUE(keys);
  const auto hmac = [&](const std::vector<std::string>& parts) {
    std::string message;
    for (const std::string& p : parts) {
      for (std::uint64_t n = p.size(), i = 0; i < 8; ++i, n >>= 8) message.push_back(static_cast<char>(n & 0xff));
      message += p;
    }
    kelp_vault::Mac out{};
    std::size_t len = 0;
    EXPECT_TRUE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, lookup.data(), lookup.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size(), out.data(), out.size(), &len));
    return out;
  };
  for (std::size_t size = 0; size <= 300; ++size) {
    SCOPED_TRACE(size);
    std::string part(size, '\0');
    for (std::size_t i = 0; i < size; ++i) part[i] = static_cast<char>(i * 31 + size);
    EXPECT_EQ(keys->mac({part}), hmac({part}));
    EXPECT_EQ(keys->mac({"conv:0123456789abcdef", part}), hmac({"conv:0123456789abcdef", part}));
    EXPECT_EQ(keys->mac({part, "EMAIL", part}), hmac({part, "EMAIL", part}));
  }
}

// The stored form, checked with OpenSSL directly: nonce, ciphertext, tag, and the associated
// data scope NUL kind NUL decimal number.
TEST(Keys, StoredValueForm) {
  auto keys = Keys::derive(counting_key());
  ASSERT_TRUE(keys);
  const std::string value = "alice@example.com";
  auto stored = keys->encrypt("profile:default", "EMAIL", 3, value);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), value.size() + 28);

  const auto key = unhex(kCipherKey);
  const auto* b = reinterpret_cast<const unsigned char*>(stored->data());
  const std::string ad("profile:default\0EMAIL\0" "3", 23);
  std::string plain(value.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), b), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()), 23), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, b + 12,
                              static_cast<int>(value.size())),
            1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 12 + value.size())), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, value);

  EXPECT_EQ(keys->decrypt("profile:default", "EMAIL", 3, *stored).value(), value);
  EXPECT_NE(*keys->encrypt("profile:default", "EMAIL", 3, value), *stored);  // a fresh nonce each time
}

TEST(Keys, DecryptRefusesAnythingElse) {
  auto keys = Keys::derive(counting_key());
  ASSERT_TRUE(keys);
  const std::string stored = keys->encrypt("profile:a", "EMAIL", 7, "x@y.z").value();
  struct Case {
    const char* what;
    std::string scope, kind;
    std::uint64_t n;
    std::string stored;
  };
  std::vector<Case> cases = {
      {"other scope", "profile:b", "EMAIL", 7, stored},
      {"other kind", "profile:a", "PHONE", 7, stored},
      {"other number", "profile:a", "EMAIL", 70, stored},
      {"shorter than a nonce", "profile:a", "EMAIL", 7, stored.substr(0, 11)},
      {"no tag", "profile:a", "EMAIL", 7, stored.substr(0, 20)},
      {"empty", "profile:a", "EMAIL", 7, ""},
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::string s = stored;
    s[i] = static_cast<char>(s[i] ^ 0x01);
    cases.push_back({"one byte changed", "profile:a", "EMAIL", 7, s});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = keys->decrypt(c.scope, c.kind, c.n, c.stored);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "decryption failed for a vault entry");
  }
  // authentic but not UTF-8
  const std::string bad = keys->encrypt("profile:a", "EMAIL", 1, "\xff\xfe").value();
  EXPECT_FALSE(keys->decrypt("profile:a", "EMAIL", 1, bad));
  // the empty value round-trips
  EXPECT_EQ(keys->decrypt("profile:a", "EMAIL", 2, keys->encrypt("profile:a", "EMAIL", 2, "").value()).value(), "");
}

// A batch sealed with one keyed context: each value opens alone, bound to its own number, under
// a nonce of its own, past the nonces one draw holds and past the count announced.
TEST(Keys, SealerSealsEachValueAsEncryptDoes) {
  auto keys = Keys::derive(counting_key());
  ASSERT_TRUE(keys);
  for (const std::size_t announced : {std::size_t{1}, std::size_t{50}}) {
    SCOPED_TRACE(announced);
    kelp_vault::Sealer sealer(*keys, announced);
    std::set<std::string> nonces;
    for (std::uint64_t n = 1; n <= 50; ++n) {
      const std::string value = n % 7 == 0 ? std::string() : "person" + std::to_string(n) + "@example.com";
      auto stored = sealer.seal("profile:a", "EMAIL", n, value);
      ASSERT_TRUE(stored);
      ASSERT_EQ(stored->size(), value.size() + 28);
      nonces.insert(stored->substr(0, kelp_vault::kNonceSize));
      EXPECT_EQ(keys->decrypt("profile:a", "EMAIL", n, *stored).value(), value);
      EXPECT_FALSE(keys->decrypt("profile:a", "EMAIL", n + 1, *stored));
    }
    EXPECT_EQ(nonces.size(), 50u);
  }
}
