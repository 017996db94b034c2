#include "intercept/ca.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "config/hosts.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "text/unicode.h"

namespace kelp_intercept::ca {

namespace fs = std::filesystem;

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

// The text of OpenSSL's oldest queued error (the cause rather than its consequences), with what
// was being done in front; the queue is left empty.
std::string openssl_error(std::string_view doing) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  std::string out(doing);
  if (first != 0) {
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> seconds_of(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Looking the algorithm up is most of a key's cost in OpenSSL 3; each thread keeps one prepared
// context and generates from it.
KeyPtr new_p256_key() {
  struct Ctx {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    bool ready = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_group_name(ctx, "P-256") == 1;
    ~Ctx() { EVP_PKEY_CTX_free(ctx); }
  };
  thread_local Ctx c;
  EVP_PKEY* key = nullptr;
  if (!c.ready || EVP_PKEY_keygen(c.ctx, &key) != 1) return nullptr;
  return KeyPtr(key);
}

// The uncompressed public point (65 bytes) of a P-256 key.
std::optional<std::array<unsigned char, 65>> public_point(EVP_PKEY* key) {
  std::array<unsigned char, 65> point;
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) != 1 ||
      len != point.size())
    return std::nullopt;
  return point;
}

bool is_p256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t len = 0;
  return key && EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

// The first 20 bytes of the SHA-256 digest of `data`.
std::array<unsigned char, 20> digest20(const unsigned char* data, std::size_t len) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data, len, md);
  std::array<unsigned char, 20> out;
  std::copy(md, md + 20, out.begin());
  return out;
}

// Serial number: the digest of the uncompressed public point, top bit cleared (a positive
// integer of at most 20 bytes, as RFC 5280 asks).
bool set_serial(X509* cert, const std::array<unsigned char, 65>& point) {
  auto serial = digest20(point.data(), point.size());
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  IntPtr asn(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  return asn && X509_set_serialNumber(cert, asn.get()) == 1;
}

// The key identifier: the digest of the DER subject public-key info.
OctetPtr key_identifier(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return nullptr;
  const auto id = digest20(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  OctetPtr out(ASN1_OCTET_STRING_new());
  if (!out || ASN1_OCTET_STRING_set(out.get(), id.data(), static_cast<int>(id.size())) != 1) return nullptr;
  return out;
}

bool add_ext(X509* cert, int nid, bool critical, void* value) {
  ExtPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool add_conf_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A version 3 certificate for `key` named `common_name`, valid from now for `lifetime` seconds.
X509Ptr new_cert(EVP_PKEY* key, std::string_view common_name, std::int64_t lifetime) {
  const auto point = public_point(key);
  X509Ptr cert(X509_new());
  if (!point || !cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_serial(cert.get(), *point))
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1)
    return nullptr;
  // time() as OpenSSL's own verifier reads it: glibc's time() may lag the precise clock by a tick,
  // and a certificate starting a second later than that clock says would not be valid yet.
  const std::time_t now = std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + static_cast<std::time_t>(lifetime)))
    return nullptr;
  // The key info is set from its parts: X509_set_pubkey goes through OpenSSL's encoder lookup,
  // most of a leaf's cost.
  auto* bits = static_cast<unsigned char*>(OPENSSL_memdup(point->data(), point->size()));
  if (!bits || X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                                      V_ASN1_OBJECT, OBJ_nid2obj(NID_X9_62_prime256v1), bits,
                                      static_cast<int>(point->size())) != 1) {
    OPENSSL_free(bits);
    return nullptr;
  }
  return cert;
}

std::string cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bio_text(bio.get());
}

// The key as PKCS#8 PEM. A P-256 key's PKCS#8 form is fixed apart from its two values (RFC 5208
// around RFC 5915, the curve named in the algorithm), so it is laid out here: OpenSSL's encoder
// lookup would cost more than generating the key. The tests compare it with OpenSSL's own output.
std::string key_to_pem(EVP_PKEY* key) {
  static constexpr unsigned char kHead[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
                                            0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                            0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr unsigned char kPublic[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
  const auto point = public_point(key);
  BIGNUM* d = nullptr;
  if (!point || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return {};
  std::array<unsigned char, sizeof kHead + 32 + sizeof kPublic + 65> der;
  unsigned char* at = std::copy(std::begin(kHead), std::end(kHead), der.begin());
  const bool fits = BN_bn2binpad(d, at, 32) == 32;
  BN_clear_free(d);
  if (!fits) return {};
  at = std::copy(std::begin(kPublic), std::end(kPublic), at + 32);
  std::copy(point->begin(), point->end(), at);
  BioPtr bio(BIO_new(BIO_s_mem()));
  const int ok = bio ? PEM_write_bio(bio.get(), PEM_STRING_PKCS8INF, "", der.data(), static_cast<long>(der.size())) : 0;
  OPENSSL_cleanse(der.data(), der.size());
  if (ok <= 0) return {};
  std::string out = bio_text(bio.get());
  return out;
}

X509Ptr parse_cert_der(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The name-constraint subtrees: the four providers' domains and everything below them, but
// nothing at or below OpenAI's sign-in host, which must never be decrypted, and no IP address.
std::string name_constraints_conf() {
  std::string conf;
  for (std::string_view d : {kelp_config::kClaudeDomain, kelp_config::kAnthropicDomain, kelp_config::kChatGptDomain,
                             kelp_config::kOpenAiDomain}) {
    if (!conf.empty()) conf += ",";
    conf += "permitted;DNS:" + std::string(d) + ",permitted;DNS:." + std::string(d);
  }
  const std::string sign_in(kelp_config::kOpenAiSignInHost);
  conf += ",excluded;DNS:" + sign_in + ",excluded;DNS:." + sign_in;
  // DNS subtrees say nothing about IP addresses (a constraint only binds names of its own type),
  // so without these a trusted CA could vouch for every address.
  conf += ",excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::";
  return conf;
}

// An IP address entry when `host` parses as an IPv4 or IPv6 address, else a DNS name; none for
// a host that is empty or not printable ASCII.
NamesPtr alt_names(std::string_view host) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names || host.empty()) return nullptr;
  const std::string h(host);
  GENERAL_NAME* gn = nullptr;
  if (OctetPtr ip{a2i_IPADDRESS(h.c_str())}) {
    gn = GENERAL_NAME_new();
    if (gn) GENERAL_NAME_set0_value(gn, GEN_IPADD, ip.release());
  } else {
    ERR_clear_error();
    for (unsigned char c : h)
      if (c <= 0x20 || c >= 0x7f) return nullptr;
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || ASN1_STRING_set(dns, h.data(), static_cast<int>(h.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      return nullptr;
    }
    gn = GENERAL_NAME_new();
    if (gn) GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    else ASN1_IA5STRING_free(dns);
  }
  if (!gn || sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return nullptr;
  }
  return names;
}

bool read_file(const fs::path& p, std::string& out, std::error_code& ec) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno ? errno : EIO, std::generic_category());
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  return true;
}

}  // namespace

struct Authority::Keys {
  X509Ptr cert;
  KeyPtr key;
  OctetPtr key_id;
};

kelp::expected<Authority, std::string> Authority::generate(std::string_view common_name) {
  auto keys = std::make_shared<Keys>();
  keys->key = new_p256_key();
  if (!keys->key) return kelp::make_unexpected(openssl_error("generating the CA key"));
  keys->cert = new_cert(keys->key.get(), common_name, kCaLifetimeSeconds);
  X509* c = keys->cert.get();
  keys->key_id = key_identifier(keys->key.get());
  if (!c || !keys->key_id) return kelp::make_unexpected(openssl_error("building the CA certificate"));
  X509_set_issuer_name(c, X509_get_subject_name(c));
  if (!add_conf_ext(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_conf_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_conf_ext(c, c, NID_name_constraints, ("critical," + name_constraints_conf()).c_str()) ||
      !add_ext(c, NID_subject_key_identifier, false, keys->key_id.get()))
    return kelp::make_unexpected(openssl_error("building the CA certificate"));
  if (X509_sign(c, keys->key.get(), EVP_sha256()) <= 0) return kelp::make_unexpected(openssl_error("signing the CA certificate"));
  std::string cert = cert_to_pem(c), key = key_to_pem(keys->key.get());
  if (cert.empty() || key.empty()) return kelp::make_unexpected(openssl_error("writing the CA as PEM"));
  const std::int64_t until = seconds_of(X509_get0_notAfter(c)).value_or(0);
  return Authority(std::move(cert), std::move(key), std::move(keys), until);
}

kelp::expected<Authority, std::string> Authority::from_pem(std::string cert_pem, std::string key_pem) {
  ERR_clear_error();
  auto keys = std::make_shared<Keys>();
  {
    BioPtr bio = memory_bio(key_pem);
    keys->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!keys->key) return kelp::make_unexpected(openssl_error("the stored CA key is not a private key"));
  if (!is_p256(keys->key.get())) return kelp::make_unexpected(std::string("the stored CA key is not an ECDSA P-256 key"));
  auto der = first_cert(cert_pem);
  if (der) keys->cert = parse_cert_der(*der);
  if (!keys->cert) return kelp::make_unexpected(openssl_error("the CA certificate does not parse"));
  if (X509_check_private_key(keys->cert.get(), keys->key.get()) != 1)
    return kelp::make_unexpected(openssl_error("the stored CA key does not belong to the CA certificate"));
  // Leaves carry the stored certificate's own key identifier, so that they chain to the very
  // certificate that the trust store holds.
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(keys->cert.get());
  keys->key_id.reset(id ? ASN1_OCTET_STRING_dup(id) : key_identifier(keys->key.get()).release());
  if (!keys->key_id) return kelp::make_unexpected(openssl_error("reading the CA key identifier"));
  const std::int64_t until = seconds_of(X509_get0_notAfter(keys->cert.get())).value_or(0);
  return Authority(std::move(cert_pem), std::move(key_pem), std::move(keys), until);
}

kelp::expected<SignedLeaf, std::string> Authority::sign_leaf_objects(std::string_view host) const {
  NamesPtr names = alt_names(host);
  if (!names) return kelp::make_unexpected("not a host name or IP address: " + std::string(host));
  KeyPtr key = new_p256_key();
  if (!key) return kelp::make_unexpected(openssl_error("generating a leaf key"));
  X509Ptr cert = new_cert(key.get(), host, kLeafLifetimeSeconds);
  if (!cert) return kelp::make_unexpected(openssl_error("building a leaf certificate"));
  X509* c = cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(keys_->cert.get()));
  AUTHORITY_KEYID akid{};
  akid.keyid = keys_->key_id.get();
  if (!add_conf_ext(c, keys_->cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_conf_ext(c, keys_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(c, NID_subject_alt_name, false, names.get()) ||
      !add_ext(c, NID_authority_key_identifier, false, &akid))
    return kelp::make_unexpected(openssl_error("building a leaf certificate"));
  if (X509_sign(c, keys_->key.get(), EVP_sha256()) <= 0) return kelp::make_unexpected(openssl_error("signing a leaf"));
  // Read back from its DER: a certificate built from parts does not hold its key as an object,
  // and a TLS server needs it to tell the leaf's key type.
  unsigned char* der = nullptr;
  const int len = i2d_X509(c, &der);
  const unsigned char* p = der;
  X509Ptr parsed(len > 0 ? d2i_X509(nullptr, &p, len) : nullptr);
  OPENSSL_free(der);
  if (!parsed || !X509_get0_pubkey(parsed.get())) return kelp::make_unexpected(openssl_error("reading a leaf back"));
  SignedLeaf leaf;
  leaf.not_after = seconds_of(X509_get0_notAfter(parsed.get())).value_or(0);
  leaf.cert = std::shared_ptr<X509>(parsed.release(), X509_free);
  leaf.key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  return leaf;
}

kelp::expected<Leaf, std::string> Authority::sign_leaf(std::string_view host) const {
  auto made = sign_leaf_objects(host);
  if (!made) return kelp::make_unexpected(std::move(made.error()));
  Leaf leaf{cert_to_pem(made->cert.get()), key_to_pem(made->key.get())};
  if (leaf.cert_pem.empty() || leaf.key_pem.empty()) return kelp::make_unexpected(openssl_error("writing a leaf as PEM"));
  return leaf;
}

bool Authority::covers(std::string_view host) const {
  auto leaf = sign_leaf(host);
  return leaf && verifies(cert_pem_, leaf->cert_pem, host);
}

kelp::expected<void, std::string> Authority::check_name_constraints() const {
  for (std::string_view host : {kelp_config::kClaudeDomain, kelp_config::kChatGptDomain, kelp_config::kOpenAiApiHost}) {
    auto leaf = sign_leaf(host);
    if (!leaf) return kelp::make_unexpected(leaf.error());
    if (!verifies(cert_pem_, leaf->cert_pem, host))
      return kelp::make_unexpected("the certificate does not verify for " + std::string(host));
  }
  for (std::string_view host : {kelp_config::kExampleDomain, kelp_config::kOpenAiSignInHost}) {
    auto leaf = sign_leaf(host);
    if (!leaf) return kelp::make_unexpected(leaf.error());
    if (verifies(cert_pem_, leaf->cert_pem, host))
      return kelp::make_unexpected("name constraints did not reject " + std::string(host));
  }
  return {};
}

bool verifies(std::string_view ca_pem, std::string_view leaf_pem, std::string_view host) {
  auto ca_der = first_cert(ca_pem), leaf_der = first_cert(leaf_pem);
  if (!ca_der || !leaf_der) return false;
  X509Ptr ca = parse_cert_der(*ca_der), leaf = parse_cert_der(*leaf_der);
  if (!ca || !leaf) return false;
  ERR_clear_error();
  // ECDSA P-256 with SHA-256 is the one algorithm accepted, for both the signature and the keys.
  if (X509_get_signature_nid(leaf.get()) != NID_ecdsa_with_SHA256 || !is_p256(X509_get0_pubkey(leaf.get())) ||
      !is_p256(X509_get0_pubkey(ca.get())))
    return false;
  // serverAuth must be named: OpenSSL's server purpose alone would also take a leaf without any
  // extended key usage.
  if (!(X509_get_extension_flags(leaf.get()) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER))
    return false;
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) != 1)
    return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const std::string h(host);
  if (OctetPtr ip{a2i_IPADDRESS(h.c_str())}) {
    if (X509_VERIFY_PARAM_set1_ip(param, ip->data, static_cast<std::size_t>(ip->length)) != 1) return false;
  } else {
    ERR_clear_error();
    if (h.empty() || X509_VERIFY_PARAM_set1_host(param, h.data(), h.size()) != 1) return false;
  }
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<std::vector<std::uint8_t>> first_cert(std::string_view pem_text) {
  BioPtr bio = memory_bio(pem_text);
  if (!bio) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> found;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const bool is_cert = std::string_view(name) == PEM_STRING_X509;
    if (is_cert) found.emplace(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (is_cert) break;
  }
  ERR_clear_error();
  return found;
}

std::optional<std::int64_t> not_after(std::string_view pem_text) {
  auto der = first_cert(pem_text);
  if (!der) return std::nullopt;
  X509Ptr cert = parse_cert_der(*der);
  ERR_clear_error();
  if (!cert) return std::nullopt;
  return seconds_of(X509_get0_notAfter(cert.get()));
}

std::optional<std::string> common_name(std::string_view pem_text) {
  auto der = first_cert(pem_text);
  if (!der) return std::nullopt;
  X509Ptr cert = parse_cert_der(*der);
  ERR_clear_error();
  if (!cert) return std::nullopt;
  X509_NAME* name = X509_get_subject_name(cert.get());
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

fs::path cert_path(const fs::path& data_dir) { return data_dir / "interception" / "kelp-ca.pem"; }
fs::path name_path(const fs::path& data_dir) { return data_dir / "interception" / "kelp-ca.name"; }

fs::path bundle_path(const fs::path& data_dir) { return data_dir / "interception" / "kelp-ca-bundle.pem"; }

kelp::expected<fs::path, Error> write_bundle(const fs::path& cert_file, const fs::path& system_roots) {
  std::string roots, own;
  std::error_code ec;
  if (!read_file(system_roots, roots, ec)) return kelp::make_unexpected(Error::msg(system_roots.string() + ": " + ec.message()));
  if (!read_file(cert_file, own, ec)) return kelp::make_unexpected(Error::msg(cert_file.string() + ": " + ec.message()));
  if (!roots.empty() && roots.back() != '\n') roots += '\n';
  const fs::path out = cert_file.parent_path() / bundle_path("").filename();
  if (auto w = kelp_platform::replace_file(out, roots + own, 0644); !w)
    return kelp::make_unexpected(Error::msg(out.string() + ": " + w.error().message()));
  ::chmod(out.c_str(), 0644);
  return out;
}

kelp::expected<std::optional<Authority>, Error> load(const fs::path& data_dir, SecretStore& store) {
  const fs::path path = cert_path(data_dir);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<Authority>();
  std::string cert;
  if (!read_file(path, cert, ec)) return kelp::make_unexpected(Error::msg(path.string() + ": " + ec.message()));
  auto key = store.load_key();
  if (!key) return kelp::make_unexpected(Error::msg(key.error()));
  if (!*key) return std::optional<Authority>();
  auto authority = Authority::from_pem(std::move(cert), std::move(**key));
  if (!authority) return kelp::make_unexpected(Error::msg(authority.error()));
  return std::optional<Authority>(std::move(*authority));
}

kelp::expected<void, Error> save(const fs::path& data_dir, SecretStore& store, const Authority& authority,
                                 std::string_view common_name) {
  const fs::path path = cert_path(data_dir);
  // The folder is private (the certificate in it is public, the key file kept there is not).
  if (const std::error_code ec = kelp_platform::make_private_dirs(path.parent_path()))
    return kelp::make_unexpected(Error::msg(path.parent_path().string() + ": " + ec.message()));
  if (auto w = kelp_platform::replace_file(path, authority.cert_pem(), 0644); !w)
    return kelp::make_unexpected(Error::msg(path.string() + ": " + w.error().message()));
  // The mode asked for is cut by the umask; the certificate is public and must stay readable.
  if (::chmod(path.c_str(), 0644) != 0)
    return kelp::make_unexpected(Error::msg(path.string() + ": " + std::error_code(errno, std::generic_category()).message()));
  if (auto w = kelp_platform::replace_file(name_path(data_dir), common_name, 0644); !w)
    return kelp::make_unexpected(Error::msg(name_path(data_dir).string() + ": " + w.error().message()));
  if (auto k = store.save_key(authority.key_pem()); !k) return kelp::make_unexpected(Error::msg(k.error()));
  return {};
}

std::string computer_name(const fs::path& machine_info) {
  // /etc/machine-info holds shell-style assignments; PRETTY_HOSTNAME is the name a person gave.
  std::ifstream in(machine_info);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    const auto first = value.find_first_not_of(" \t\r");
    if (first == std::string::npos) break;
    value = value.substr(first, value.find_last_not_of(" \t\r") - first + 1);
    return value;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string_view h(host);
    while (!h.empty() && (h.back() == ' ' || h.back() == '\n' || h.back() == '\t')) h.remove_suffix(1);
    while (!h.empty() && (h.front() == ' ' || h.front() == '\n' || h.front() == '\t')) h.remove_prefix(1);
    if (!h.empty()) return std::string(h);
  }
  return "this computer";
}

std::string common_name_for_today(std::string_view computer) {
  const std::time_t now = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  // A common name holds at most 64 characters (OpenSSL refuses more), so a long computer name,
  // such as a cloud host's, is cut to the room the rest leaves, on a character boundary.
  const std::size_t room = kMaxCommonName - kNamePrefix.size() - std::string_view(" (, )").size() - std::strlen(date);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < computer.size() && chars < room; ++chars) {
    std::size_t len = 1;
    (void)kelp_text::unicode::decode_at(computer, end, &len);
    end += len;
  }
  const std::string_view kept = kelp_text::unicode::trim(computer.substr(0, end));
  return std::string(kNamePrefix) + " (" + std::string(kept) + ", " + date + ")";
}

}  // namespace kelp_intercept::ca
