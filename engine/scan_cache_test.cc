#include "engine/scan_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

using kelp_engine::Match;
using kelp_engine::ScanCache;
using kelp_engine::ScanKey;
using kelp_engine::Scanned;
using kelp_engine::Source;

namespace {

// A result costing exactly 96 + 56 * matches (+ the rule name for regex findings).
std::shared_ptr<const Scanned> result(std::size_t matches) {
  auto s = std::make_shared<Scanned>();
  for (std::size_t i = 0; i < matches; ++i) s->matches.push_back(Match{Source::builtin(), kelp_engine::kinds::email(), i, i + 1});
  return s;
}

ScanKey key(std::string_view text) { return *kelp_engine::scan_key(1, text); }

}  // namespace

// The key is the process's own: the same for the same generation and text on every thread, and
// different when either differs (even in one bit, or by a text's length alone).
TEST(ScanCache, KeyOfGenerationAndText) {
  const std::string text(300, 'a');
  const ScanKey k = *kelp_engine::scan_key(1, text);
  EXPECT_EQ(*kelp_engine::scan_key(1, text), k);
  ScanKey other{};
  std::thread([&] { other = *kelp_engine::scan_key(1, text); }).join();
  EXPECT_EQ(other, k);
  std::string flipped = text;
  flipped[299] ^= 1;
  EXPECT_NE(*kelp_engine::scan_key(2, text), k);
  EXPECT_NE(*kelp_engine::scan_key(1, flipped), k);
  EXPECT_NE(*kelp_engine::scan_key(1, text + std::string(1, '\0')), k);
  EXPECT_NE(*kelp_engine::scan_key(1, ""), *kelp_engine::scan_key(1, std::string(1, '\0')));
}

// The digest under a known key is the AES-256-GCM tag of the generation and the text as
// authenticated data (nonce of zeros), as a cipher context set up afresh computes it: texts around
// the hash's 16-byte blocks, digests taken one after the other on one object, and the empty text.
TEST(ScanCache, DigestIsTheGcmTagOfGenerationAndText) {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
  auto reference = [&](std::uint64_t generation, std::string_view text) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const unsigned char nonce[12] = {};
    unsigned char gen[8], none[16];
    for (int i = 0; i < 8; ++i) gen[i] = static_cast<unsigned char>(generation >> (8 * i));
    int n = 0;
    ScanKey tag{};
    EXPECT_EQ(EVP_EncryptInit_ex2(c, EVP_aes_256_gcm(), key.data(), nonce, nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, gen, 8), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, none, &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
    EVP_CIPHER_CTX_free(c);
    return tag;
  };
  kelp_engine::ScanDigest digest(key);
  ASSERT_TRUE(digest.ready());
  std::string text;
  for (std::size_t size : {0, 1, 7, 8, 15, 16, 17, 24, 31, 32, 33, 317, 4096 + 5}) {
    text.resize(size);
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 31 + size) % 26);
    for (std::uint64_t generation : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
      EXPECT_EQ(digest(generation, text), reference(generation, text)) << size << " " << generation;
    }
  }
}

TEST(ScanCache, Cost) {
  Scanned s;
  EXPECT_EQ(ScanCache::cost(s), 96u);
  s.matches.push_back(Match{Source::regex(std::make_shared<const std::string>("rule-7")), kelp_engine::kinds::email(), 0, 1});
  s.matches.push_back(Match{Source::builtin(), kelp_engine::kinds::email(), 1, 2});
  s.tokens.emplace_back(kelp_engine::kinds::email(), 1);
  EXPECT_EQ(ScanCache::cost(s), 96u + 2 * 56 + 24 + 6);
}

TEST(ScanCache, EvictsLeastRecentlyUsed) {
  // Each entry costs 152; the budget holds three.
  ScanCache cache(3 * 152);
  cache.put(key("A"), result(1));
  cache.put(key("B"), result(1));
  cache.put(key("C"), result(1));
  ASSERT_NE(cache.get(key("A")), nullptr);  // A is now the most recent
  cache.put(key("D"), result(1));
  EXPECT_EQ(cache.get(key("B")), nullptr);
  EXPECT_NE(cache.get(key("C")), nullptr);
  EXPECT_NE(cache.get(key("A")), nullptr);
  EXPECT_NE(cache.get(key("D")), nullptr);
  EXPECT_EQ(cache.used(), 3u * 152);
  // The reads above left the order D, A, C (most recent first). A bigger entry pushes out the
  // least recent ones until the budget holds: C, then A.
  cache.put(key("E"), result(3));  // 264
  EXPECT_EQ(cache.get(key("C")), nullptr);
  EXPECT_EQ(cache.get(key("A")), nullptr);
  EXPECT_NE(cache.get(key("D")), nullptr);
  EXPECT_EQ(cache.used(), 152u + 264);
}

TEST(ScanCache, TooCostlyIsNotStoredAndEvictsNothing) {
  ScanCache cache(200);
  cache.put(key("A"), result(1));
  cache.put(key("B"), result(2));  // 208 > 200
  EXPECT_EQ(cache.get(key("B")), nullptr);
  EXPECT_NE(cache.get(key("A")), nullptr);
  EXPECT_EQ(cache.used(), 152u);
}

TEST(ScanCache, ReplacingAKeyCountsOnlyTheNewCost) {
  ScanCache cache(1000);
  cache.put(key("A"), result(3));
  const auto second = result(1);
  cache.put(key("A"), second);
  EXPECT_EQ(cache.used(), 152u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get(key("A")), second);
}

TEST(ScanCache, AReplacedEntryBecomesTheMostRecent) {
  ScanCache cache(3 * 152);
  cache.put(key("A"), result(1));
  cache.put(key("B"), result(1));
  cache.put(key("C"), result(1));
  cache.put(key("A"), result(1));  // the least recent, stored again: now the most recent
  cache.put(key("D"), result(1));  // pushes out B
  EXPECT_EQ(cache.get(key("B")), nullptr);
  cache.put(key("E"), result(1));  // then C
  EXPECT_EQ(cache.get(key("C")), nullptr);
  EXPECT_NE(cache.get(key("A")), nullptr);
  EXPECT_NE(cache.get(key("D")), nullptr);
  EXPECT_NE(cache.get(key("E")), nullptr);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.used(), 3u * 152);
}

TEST(ScanCache, Clear) {
  ScanCache cache(1000);
  cache.put(key("A"), result(1));
  cache.clear();
  EXPECT_EQ(cache.used(), 0u);
  EXPECT_EQ(cache.get(key("A")), nullptr);
}

TEST(ScanCache, AccountingStaysExactUnderConcurrentStores) {
  ScanCache cache(20 * 152);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string k = std::to_string((i * 7 + t) % 40);
        if (i % 3 == 0) {
          (void)cache.get(key(k));
        } else {
          cache.put(key(k), result(1));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 20u);
  EXPECT_EQ(cache.used(), cache.size() * 152);
}

// A text's scan and the plans of a body string with the same bytes, handed over as text or as
// JSON text, never share a key.
TEST(ScanCache, KeysOfScansAndPlansNeverMeet) {
  for (const std::string text : {"", "ann@example.com ann@example.com", "{\"a\":\"4111111111111111\"}"}) {
    const ScanKey scan = *kelp_engine::scan_key(3, text);
    const ScanKey as_text = *kelp_engine::scan_key(3, text, kelp_engine::KeyOf::body_text);
    const ScanKey as_json = *kelp_engine::scan_key(3, text, kelp_engine::KeyOf::body_json);
    EXPECT_NE(scan, as_text) << text;
    EXPECT_NE(scan, as_json) << text;
    EXPECT_NE(as_text, as_json) << text;
    EXPECT_EQ(*kelp_engine::scan_key(3, text, kelp_engine::KeyOf::body_text), as_text);
    EXPECT_NE(*kelp_engine::scan_key(4, text, kelp_engine::KeyOf::body_text), as_text);
  }
  // A generation with its top byte taken would mix the two: such a one keys nothing.
  EXPECT_FALSE(kelp_engine::scan_key(std::uint64_t{1} << 56, "text"));
}

// One budget and one order of use for scans and plans; a key is asked for the kind it holds.
TEST(ScanCache, HoldsPlansBesideScans) {
  auto plan = std::make_shared<kelp_engine::StringPlan>();
  plan->values = "ann@example.com";
  plan->found.matches.push_back(Match{Source::builtin(), kelp_engine::kinds::email(), 0, 15});
  plan->holes.push_back(kelp_engine::StringPlan::Hole{1, 16, 0, 1});
  const std::size_t cost = 96 + 56 + 15 + sizeof(kelp_engine::StringPlan::Hole);
  EXPECT_EQ(ScanCache::cost(*plan), cost);

  ScanCache cache(cost + 2 * 152);
  cache.put(key("P"), std::shared_ptr<const kelp_engine::StringPlan>(plan));
  cache.put(key("A"), result(1));
  EXPECT_EQ(cache.get_plan(key("P")), plan);
  EXPECT_EQ(cache.used(), cost + 152);
  cache.put(key("B"), result(1));
  cache.put(key("C"), result(1));  // pushes out the least recent: A
  EXPECT_EQ(cache.get(key("A")), nullptr);
  EXPECT_NE(cache.get_plan(key("P")), nullptr);
  EXPECT_EQ(cache.get(key("P")), nullptr);
  EXPECT_EQ(cache.get_plan(key("B")), nullptr);
  cache.put(key("P"), result(1));  // the key now holds a scan
  EXPECT_EQ(cache.get_plan(key("P")), nullptr);
  EXPECT_EQ(cache.used(), 3u * 152);
}
