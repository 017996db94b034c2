#include "intercept/ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "config/hosts.h"
#include "intercept/test_support.h"
#include "platform/command.h"
#include "testing/temp_dir.h"

namespace ca = kelp_intercept::ca;
namespace fs = std::filesystem;
using kelp_intercept::MemoryStore;
using kelp_intercept::text_of;
using kelp_intercept::write_text;
using kelp_testing::TempDir;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

std::int64_t lifetime(X509* x) {
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  return std::int64_t(days) * 86400 + secs;
}

std::string serial_hex(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

std::string octets(const ASN1_OCTET_STRING* s) {
  return s ? std::string(reinterpret_cast<const char*>(s->data), static_cast<std::size_t>(s->length)) : std::string();
}

std::string pubkey_info_digest20(X509* x) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), md);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(md), 20);
}

}  // namespace

TEST(Authority, CaCertificateProfile) {
  const ca::Authority& a = kelp_intercept::shared_test_ca();
  X509Ptr x = parse(a.cert_pem());
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(ca::common_name(a.cert_pem()), "Kelp Local CA (test, 2026-01-01)");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  // valid from the moment of generation, exactly two years of seconds
  EXPECT_EQ(lifetime(x.get()), ca::kCaLifetimeSeconds);
  // not backdated: it starts within the last minute
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), time(nullptr) + 1), -1);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), time(nullptr) - 60), 1);
  EXPECT_TRUE(X509_check_ca(x.get()));
  EXPECT_EQ(X509_get_pathlen(x.get()), 0);
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_FALSE(X509_get_extension_flags(x.get()) & EXFLAG_XKUSAGE);
  EXPECT_EQ(octets(X509_get0_subject_key_id(x.get())), pubkey_info_digest20(x.get()));
  EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1), -1);

  // the permitted subtrees: each domain and its subdomains; the sign-in host shut out
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_name_constraints, nullptr, nullptr));
  ASSERT_TRUE(nc);
  std::vector<std::string> permitted, excluded;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i)
    permitted.push_back(octets(sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base->d.dNSName));
  int excluded_addresses = 0;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i)->base;
    if (base->type == GEN_IPADD) {
      // every IPv4 and every IPv6 address: address and mask all zero
      const std::string range = octets(base->d.iPAddress);
      EXPECT_TRUE(range == std::string(8, '\0') || range == std::string(32, '\0'));
      ++excluded_addresses;
    } else {
      excluded.push_back(octets(base->d.dNSName));
    }
  }
  EXPECT_EQ(excluded_addresses, 2);
  NAME_CONSTRAINTS_free(nc);
  EXPECT_EQ(permitted, (std::vector<std::string>{"claude.ai", ".claude.ai", "anthropic.com", ".anthropic.com",
                                                 "chatgpt.com", ".chatgpt.com", "openai.com", ".openai.com"}));
  EXPECT_EQ(excluded, (std::vector<std::string>{"auth.openai.com", ".auth.openai.com"}));

  // the serial: the public point's digest with the top bit cleared
  unsigned char* point = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(X509_get0_pubkey(x.get()), &point);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(point, n, md);
  OPENSSL_free(point);
  md[0] &= 0x7f;
  BIGNUM* want = BN_bin2bn(md, 20, nullptr);
  char* hex = BN_bn2hex(want);
  EXPECT_EQ(serial_hex(x.get()), hex);
  OPENSSL_free(hex);
  BN_free(want);
}

TEST(Authority, LeafProfiles) {
  const ca::Authority& a = kelp_intercept::shared_test_ca();
  X509Ptr issuer = parse(a.cert_pem());
  struct Case {
    const char* host;
    int san_type;
    bool verifies;  // addresses are signed, but the CA may not vouch for them
  };
  for (const Case& c : {Case{"claude.ai", GEN_DNS, true}, Case{"api.openai.com", GEN_DNS, true},
                        Case{"127.0.0.1", GEN_IPADD, false}, Case{"::1", GEN_IPADD, false}}) {
    SCOPED_TRACE(c.host);
    auto leaf = a.sign_leaf(c.host);
    ASSERT_TRUE(leaf) << leaf.error();
    X509Ptr x = parse(leaf->cert_pem);
    ASSERT_TRUE(x);
    // the key is the certificate's, as PKCS#8 exactly as OpenSSL itself writes it
    BIO* kb = BIO_new_mem_buf(leaf->key_pem.data(), static_cast<int>(leaf->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(x.get(), key), 1);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    EXPECT_EQ(leaf->key_pem, std::string(data, static_cast<std::size_t>(n)));
    BIO_free(out);
    EVP_PKEY_free(key);
    EXPECT_EQ(ca::common_name(leaf->cert_pem), c.host);
    EXPECT_EQ(lifetime(x.get()), ca::kLeafLifetimeSeconds);
    EXPECT_FALSE(X509_check_ca(x.get()));
    EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(octets(X509_get0_authority_key_id(x.get())), octets(X509_get0_subject_key_id(issuer.get())));
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(issuer.get())), 0);
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(sans);
    ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
    EXPECT_EQ(sk_GENERAL_NAME_value(sans, 0)->type, c.san_type);
    GENERAL_NAMES_free(sans);
    EXPECT_EQ(ca::verifies(a.cert_pem(), leaf->cert_pem, c.host), c.verifies);
  }
  // two leaves for one host: new keys, new serials
  auto one = a.sign_leaf("claude.ai"), two = a.sign_leaf("claude.ai");
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->key_pem, two->key_pem);
  EXPECT_NE(serial_hex(parse(one->cert_pem).get()), serial_hex(parse(two->cert_pem).get()));
}

TEST(Authority, HostsThatCannotBeSigned) {
  for (const char* host : {"", "b\xc3\xbc" "cher.claude.ai", "claude.ai\n", "a b.claude.ai"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(kelp_intercept::shared_test_ca().sign_leaf(host));
    EXPECT_FALSE(kelp_intercept::shared_test_ca().sign_leaf_objects(host));
    EXPECT_FALSE(kelp_intercept::shared_test_ca().covers(host));
  }
}

// The objects a TLS server uses directly: the key is the certificate's, and the end recorded is
// the certificate's own, which the listener's renewal reads.
TEST(Authority, LeafObjectsCarryTheirKeyAndEnd) {
  auto leaf = kelp_intercept::shared_test_ca().sign_leaf_objects("claude.ai");
  ASSERT_TRUE(leaf) << leaf.error();
  ASSERT_TRUE(leaf->cert && leaf->key);
  EXPECT_EQ(X509_check_private_key(leaf->cert.get(), leaf->key.get()), 1);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf->cert.get()), static_cast<std::time_t>(leaf->not_after)), 0);
  EXPECT_EQ(lifetime(leaf->cert.get()), ca::kLeafLifetimeSeconds);
}

TEST(Authority, CoversOnlyTheFourDomainFamilies) {
  struct Case {
    const char* host;
    bool covered;
  };
  const Case cases[] = {
      {"claude.ai", true},         {"assets.claude.ai", true},   {"anthropic.com", true},
      {"api.anthropic.com", true}, {"chatgpt.com", true},        {"ab.chatgpt.com", true},
      {"openai.com", true},        {"api.openai.com", true},     {"example.com", false},
      {"xclaude.ai", false},       {"claude.ai.evil.com", false}, {"auth.openai.com", false},
      {"x.auth.openai.com", false}, {"claude.com", false},
      // name constraints of one type leave other types free: addresses are shut out explicitly
      {"127.0.0.1", false},         {"::1", false},               {"104.18.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(kelp_intercept::shared_test_ca().covers(c.host), c.covered);
  }
  EXPECT_TRUE(kelp_intercept::shared_test_ca().check_name_constraints());
}

// A leaf is checked against the one CA given, for the host given, by its alternative names.
TEST(Verifies, ChainHostAndAlgorithm) {
  const ca::Authority& a = kelp_intercept::shared_test_ca();
  auto other = ca::Authority::generate("Kelp Local CA (other, 2026-01-01)");
  ASSERT_TRUE(other);
  auto leaf = a.sign_leaf("claude.ai");
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(ca::verifies(a.cert_pem(), leaf->cert_pem, "claude.ai"));
  EXPECT_FALSE(ca::verifies(other->cert_pem(), leaf->cert_pem, "claude.ai"));
  EXPECT_FALSE(ca::verifies(a.cert_pem(), leaf->cert_pem, "chatgpt.com"));
  EXPECT_FALSE(ca::verifies(a.cert_pem(), leaf->cert_pem, ""));
  EXPECT_FALSE(ca::verifies(a.cert_pem(), a.cert_pem(), "claude.ai"));
  EXPECT_FALSE(ca::verifies("", leaf->cert_pem, "claude.ai"));
  EXPECT_FALSE(ca::verifies(a.key_pem(), leaf->cert_pem, "claude.ai"));

  // a leaf that names the host only in its common name, or lacks serverAuth, does not pass
  TempDir dir;
  write_text(dir / "ca.key", a.key_pem());
  write_text(dir / "ca.pem", a.cert_pem());
  struct Case {
    const char* name;
    const char* ext;
  };
  for (const Case& c : {Case{"no alternative name", "extendedKeyUsage=serverAuth\n"},
                        Case{"no serverAuth", "subjectAltName=DNS:claude.ai\n"},
                        Case{"client only", "subjectAltName=DNS:claude.ai\nextendedKeyUsage=clientAuth\n"}}) {
    SCOPED_TRACE(c.name);
    write_text(dir / "ext.cnf", c.ext);
    auto r = kelp_platform::run_command(
        {"sh", "-c",
         "cd \"$0\" && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout l.key -subj "
         "/CN=claude.ai -out l.csr && openssl x509 -req -in l.csr -CA ca.pem -CAkey ca.key -days 2 -extfile ext.cnf "
         "-out l.pem",
         dir.path().string()});
    ASSERT_TRUE(r && r->exit_status == 0) << (r ? r->err : r.error().message());
    EXPECT_FALSE(ca::verifies(a.cert_pem(), text_of(dir / "l.pem"), "claude.ai"));
  }
}

// OpenSSL's own command-line verifier agrees: the leaves chain, the constraints hold.
TEST(Verifies, OpensslVerifyAgrees) {
  const ca::Authority& a = kelp_intercept::shared_test_ca();
  TempDir dir;
  write_text(dir / "ca.pem", a.cert_pem());
  for (const auto& [host, ok] : {std::pair{"claude.ai", true}, std::pair{"api.openai.com", true},
                                 std::pair{"example.com", false}, std::pair{"auth.openai.com", false}}) {
    SCOPED_TRACE(host);
    auto leaf = a.sign_leaf(host);
    ASSERT_TRUE(leaf);
    write_text(dir / "leaf.pem", leaf->cert_pem);
    auto r = kelp_platform::run_command({"openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-verify_hostname",
                                         host, "-CAfile", (dir / "ca.pem").string(), (dir / "leaf.pem").string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status == 0, ok) << r->out << r->err;
  }
}

TEST(FirstCert, SkipsOtherBlocksStopsAtMalformedOnes) {
  const ca::Authority& a = kelp_intercept::shared_test_ca();
  const auto der = ca::first_cert(a.cert_pem());
  ASSERT_TRUE(der);
  EXPECT_GT(der->size(), 100u);
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"key first", a.key_pem() + a.cert_pem(), true},
      {"text around", "leading words\n" + a.cert_pem() + "trailing", true},
      {"key only", a.key_pem(), false},
      {"empty", "", false},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + a.cert_pem(), false},
      {"cut off", a.cert_pem().substr(0, 100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ca::first_cert(c.text);
    EXPECT_EQ(got.has_value(), c.found);
    if (got && c.found) {
      EXPECT_EQ(*got, *der);
    }
  }
}

TEST(Authority, FromPemKeepsTheStoredCertificate) {
  const ca::Authority& a = kelp_intercept::shared_test_ca();
  auto again = ca::Authority::from_pem(a.cert_pem(), a.key_pem());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->cert_pem(), a.cert_pem());
  EXPECT_EQ(again->key_pem(), a.key_pem());
  auto leaf = again->sign_leaf("chatgpt.com");
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(ca::verifies(a.cert_pem(), leaf->cert_pem, "chatgpt.com"));

  auto other = ca::Authority::generate("Kelp Local CA (other, 2026-01-01)");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string cert, key, error;
  };
  const Case cases[] = {
      {"a key item that is no key", a.cert_pem(), "not a key at all", "the stored CA key is not a private key"},
      {"another CA's key", a.cert_pem(), other->key_pem(), "the stored CA key does not belong to the CA certificate"},
      {"a corrupt certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", a.key_pem(),
       "the CA certificate does not parse"},
      {"no certificate", a.key_pem(), a.key_pem(), "the CA certificate does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ca::Authority::from_pem(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST(Storage, SaveThenLoad) {
  TempDir dir;
  MemoryStore store;
  const ca::Authority& a = kelp_intercept::shared_test_ca();
  ASSERT_TRUE(ca::save(dir.path(), store, a, "Kelp Local CA (test, 2026-01-01)"));
  EXPECT_EQ(text_of(ca::cert_path(dir.path())), a.cert_pem());
  EXPECT_EQ(text_of(ca::name_path(dir.path())), "Kelp Local CA (test, 2026-01-01)");
  EXPECT_EQ(store.key, a.key_pem());
  struct stat st {};
  ASSERT_EQ(::stat(ca::cert_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(ca::cert_path(dir.path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder, where a key file may be kept too, is private";
  auto loaded = ca::load(dir.path(), store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->cert_pem(), a.cert_pem());
}

TEST(Storage, MissingPiecesAndFailures) {
  const ca::Authority& a = kelp_intercept::shared_test_ca();
  {
    SCOPED_TRACE("a certificate without its key item is no authority");
    TempDir dir;
    MemoryStore store;
    write_text(ca::cert_path(dir.path()), a.cert_pem());
    auto r = ca::load(dir.path(), store);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    SCOPED_TRACE("a key without a certificate: the store is not even asked");
    TempDir dir;
    MemoryStore store;
    store.key = a.key_pem();
    auto r = ca::load(dir.path(), store);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(store.loads, 0);
  }
  {
    SCOPED_TRACE("a corrupt certificate file is an error with the parser's text");
    TempDir dir;
    MemoryStore store;
    store.key = a.key_pem();
    write_text(ca::cert_path(dir.path()), "garbage");
    auto r = ca::load(dir.path(), store);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("the CA certificate does not parse")) << r.error().message();
  }
  {
    SCOPED_TRACE("a failing store");
    TempDir dir;
    MemoryStore store;
    store.fail = "the collection is locked";
    write_text(ca::cert_path(dir.path()), a.cert_pem());
    auto r = ca::load(dir.path(), store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the collection is locked");
    // saving writes both files, then fails on the key; loading then finds no authority
    store.fail.reset();
    MemoryStore failing;
    failing.fail = "no keyring";
    auto s = ca::save(dir.path(), failing, a, "n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "no keyring");
    EXPECT_TRUE(fs::exists(ca::name_path(dir.path())));
    auto after = ca::load(dir.path(), store);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST(Storage, BundleHoldsTheSystemRootsThenTheCa) {
  TempDir dir;
  MemoryStore store;
  ASSERT_TRUE(ca::save(dir.path(), store, kelp_intercept::shared_test_ca(), "n"));
  write_text(dir / "roots.pem", "ROOTS");
  auto b = ca::write_bundle(ca::cert_path(dir.path()), dir / "roots.pem");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(text_of(*b), "ROOTS\n" + kelp_intercept::shared_test_ca().cert_pem());
  EXPECT_EQ(*b, ca::bundle_path(dir.path()));
  EXPECT_FALSE(ca::write_bundle(ca::cert_path(dir.path()), dir / "missing.pem"));
}

TEST(ComputerName, MachineInfoThenHostName) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* file;
    std::string want;  // empty: the host name
  };
  const Case cases[] = {
      {"quoted pretty name", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's laptop\"\n", "Anna's laptop"},
      {"plain", "PRETTY_HOSTNAME=Box\n", "Box"},
      {"blank falls back", "PRETTY_HOSTNAME=\"  \"\n", ""},
      {"no such key", "CHASSIS=vm\n", ""},
  };
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "machine-info", c.file);
    EXPECT_EQ(ca::computer_name(dir / "machine-info"), c.want.empty() ? std::string(host) : c.want);
  }
  EXPECT_EQ(ca::computer_name(dir / "none"), std::string(host));
  EXPECT_TRUE(std::regex_match(ca::common_name_for_today("Box"),
                               std::regex(R"(Kelp Local CA \(Box, 20\d\d-[01]\d-[0-3]\d\))")));
}

// The common name holds at most 64 characters: a computer name too long for what "Kelp Local CA
// (, YYYY-MM-DD)" leaves is cut to whole characters, and the CA is made with it.
TEST(ComputerName, ALongNameIsCutToWholeCharactersThatFit) {
  auto characters = [](std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  struct Case {
    const char* name;
    std::string computer;
    std::string kept;
  };
  const std::string cloud = "ip-172-31-22-45.eu-west-1.compute.internal.x";  // 44 characters
  const std::string fits(36, 'a');
  // 35 ASCII characters, then "é" (two bytes) as the 36th and "ü" as the 37th.
  const std::string accents = std::string(35, 'b') + "\xC3\xA9\xC3\xBC" + "cc";
  const Case cases[] = {
      {"short", "Box", "Box"},
      {"exactly the room", fits, fits},
      {"cloud host name", cloud, cloud.substr(0, 36)},
      {"cut after a two-byte character", accents, std::string(35, 'b') + "\xC3\xA9"},
      {"cut after a four-byte character", std::string(35, 'd') + "\xF0\x9F\x8C\x8A\xF0\x9F\x8C\x8A",
       std::string(35, 'd') + "\xF0\x9F\x8C\x8A"},
      {"a space at the cut is dropped", std::string(35, 'e') + " fg", std::string(35, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = ca::common_name_for_today(c.computer);
    EXPECT_EQ(name.substr(0, name.size() - 13), "Kelp Local CA (" + c.kept);
    EXPECT_LE(characters(name), ca::kMaxCommonName);
    auto made = ca::Authority::generate(name);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(ca::common_name(made->cert_pem()), name);
  }
}
