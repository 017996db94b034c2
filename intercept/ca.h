#pragma once
// The local certificate authority that lets the interception listener terminate the desktop apps'
// TLS connections to the AI providers. One per user: its certificate in "interception/kelp-ca.pem"
// of the data directory, its private key in a SecretStore (the keychain, or a 0600 file when the
// user keeps keys in files). Its name constraints hold it to the four providers' domains (and
// shut out OpenAI's sign-in host), so that even while trusted it can vouch for nothing else.
//
// Every operation is synchronous and may block (key generation, files, keychain, tools); callers
// run them on the blocking pool. An Authority is read-only once built and may be shared between
// threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intercept/error.h"
#include "platform/expected.h"

struct x509_st;
struct evp_pkey_st;

namespace kelp_intercept::ca {

// The CA's validity: two years; a leaf's: thirty days.
inline constexpr std::int64_t kCaLifetimeSeconds = 63'072'000;
inline constexpr std::int64_t kLeafLifetimeSeconds = 2'592'000;
// What every CA common name begins with; the trust store is searched for it.
inline constexpr std::string_view kNamePrefix = "Kelp Local CA";

struct Leaf {
  std::string cert_pem;  // the leaf certificate
  std::string key_pem;   // its private key, PKCS#8
};

// A leaf as OpenSSL objects (X509 and EVP_PKEY), for a TLS server that uses it at once: reading
// its PEM back costs OpenSSL 3's decoder lookups, more than signing it did.
struct SignedLeaf {
  std::shared_ptr<x509_st> cert;
  std::shared_ptr<evp_pkey_st> key;
  std::int64_t not_after = 0;  // seconds since the epoch
};

class Authority {
 public:
  // A new CA named `common_name`, valid from now for two years. Used only by the set-up.
  [[nodiscard]] static kelp::expected<Authority, std::string> generate(std::string_view common_name);
  // The CA stored as these two PEM texts; fails with the parser's text when either does not
  // parse or the key is not the certificate's.
  [[nodiscard]] static kelp::expected<Authority, std::string> from_pem(std::string cert_pem, std::string key_pem);

  // A fresh leaf for `host` (a DNS name, or an IPv4/IPv6 address), valid from now for 30 days.
  // A host that is neither an address nor plain ASCII fails.
  [[nodiscard]] kelp::expected<Leaf, std::string> sign_leaf(std::string_view host) const;
  // The same leaf as objects, never written as PEM.
  [[nodiscard]] kelp::expected<SignedLeaf, std::string> sign_leaf_objects(std::string_view host) const;
  // Whether a leaf for `host` verifies against this CA (its name constraints decide).
  bool covers(std::string_view host) const;
  // The self-test: leaves for the Claude and ChatGPT sites and the OpenAI API verify, one for a
  // reserved example domain does not. The first failure's text.
  [[nodiscard]] kelp::expected<void, std::string> check_name_constraints() const;

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  // Seconds since the epoch at which the certificate stops being valid.
  std::int64_t not_after() const { return not_after_; }

  struct Keys;  // the parsed certificate and key (OpenSSL objects)

 private:
  Authority(std::string cert, std::string key, std::shared_ptr<const Keys> keys, std::int64_t not_after)
      : cert_pem_(std::move(cert)), key_pem_(std::move(key)), keys_(std::move(keys)), not_after_(not_after) {}
  std::string cert_pem_;
  std::string key_pem_;
  std::shared_ptr<const Keys> keys_;
  std::int64_t not_after_ = 0;
};

// Whether `leaf_pem`'s first certificate chains to `ca_pem`'s first certificate alone (ECDSA
// P-256 with SHA-256 only, serverAuth required, the CA's name constraints applied, now) and
// names `host` among its alternative names; the common name plays no part.
bool verifies(std::string_view ca_pem, std::string_view leaf_pem, std::string_view host);

// The DER bytes of the first certificate block of a PEM text, skipping keys and other blocks;
// none at the end of the text or at a malformed block.
std::optional<std::vector<std::uint8_t>> first_cert(std::string_view pem_text);

// Seconds since the epoch at which the first certificate of `pem_text` stops being valid; none
// when there is no certificate.
std::optional<std::int64_t> not_after(std::string_view pem_text);

// The common name of the first certificate of `pem_text`; none when there is no certificate or
// it has no common name.
std::optional<std::string> common_name(std::string_view pem_text);

// Where the authority's private key is kept.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored key PEM; none when there is no item.
  [[nodiscard]] virtual kelp::expected<std::optional<std::string>, std::string> load_key() = 0;
  // Creates or replaces the item.
  [[nodiscard]] virtual kelp::expected<void, std::string> save_key(std::string_view key_pem) = 0;
  // Removes the item; no item is success too.
  [[nodiscard]] virtual kelp::expected<void, std::string> delete_key() = 0;
};

// "interception/kelp-ca.pem" in the data directory (it need not exist).
std::filesystem::path cert_path(const std::filesystem::path& data_dir);
// "interception/kelp-ca.name" beside it.
std::filesystem::path name_path(const std::filesystem::path& data_dir);

// "interception/kelp-ca-bundle.pem": the system's root certificates followed by the CA's, for
// programs that read one file of roots (SSL_CERT_FILE), so that hosts that are not intercepted
// still verify.
std::filesystem::path bundle_path(const std::filesystem::path& data_dir);
// Writes that bundle (0644) beside the CA certificate file `cert_file`, from `system_roots` and
// that file; answers its path.
[[nodiscard]] kelp::expected<std::filesystem::path, Error> write_bundle(
    const std::filesystem::path& cert_file,
    const std::filesystem::path& system_roots = "/etc/ssl/certs/ca-certificates.crt");

// The stored authority: none when there is no certificate file (the store is then not asked) or
// when the store holds no key; an error when the file cannot be read, the store fails or the two
// do not make an authority.
[[nodiscard]] kelp::expected<std::optional<Authority>, Error> load(const std::filesystem::path& data_dir,
                                                                   SecretStore& store);
// Writes the certificate (0644), the name file and then the key. A failing key store leaves the
// two files behind, which load() reads as no authority.
[[nodiscard]] kelp::expected<void, Error> save(const std::filesystem::path& data_dir, SecretStore& store,
                                               const Authority& authority, std::string_view common_name);

// The computer's name for the CA's common name: the "PRETTY_HOSTNAME" of /etc/machine-info (or
// of `machine_info`), else the host name, else "this computer".
std::string computer_name(const std::filesystem::path& machine_info = "/etc/machine-info");
// The most characters a certificate's common name may hold.
inline constexpr std::size_t kMaxCommonName = 64;
// "Kelp Local CA ({computer}, {YYYY-MM-DD})" with today's UTC date; a computer name too long for
// the common name is cut to whole characters that fit.
std::string common_name_for_today(std::string_view computer);

}  // namespace kelp_intercept::ca
