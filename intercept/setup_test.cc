#include "intercept/setup.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "intercept/key_store.h"
#include "intercept/test_support.h"
#include "intercept/trust_nss.h"
#include "platform/command.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ca = kelp_intercept::ca;
namespace nss = kelp_intercept::trust::nss;
namespace fs = std::filesystem;
using kelp_intercept::CaStatus;
using kelp_intercept::MemoryStore;
using kelp_intercept::text_of;
using kelp_intercept::write_text;
using kelp_testing::ScopedEnv;
using kelp_testing::TempDir;

namespace {

// A data folder, a throwaway HOME with its NSS database and a TMPDIR.
class SetupTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv tmp_env_{"TMPDIR", (home_ / "tmp").string()};
  fs::path data_ = home_ / "data";
  MemoryStore store_;

  void SetUp() override { fs::create_directories(home_ / "tmp"); }

  // A CA made by the openssl tool with only the given name constraints, stored as ours.
  void install_foreign_ca(const std::string& constraints) {
    write_text(home_ / "req.cnf",
          "[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:TRUE,pathlen:0\n"
          "keyUsage=critical,keyCertSign,cRLSign\nnameConstraints=critical," + constraints +
              "\nsubjectKeyIdentifier=hash\n");
    auto r = kelp_platform::run_command(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         (home_ / "k.pem").string(), "-out", (home_ / "c.pem").string(), "-days", "700", "-subj",
         "/CN=Kelp Local CA (old, 2024-01-01)", "-config", (home_ / "req.cnf").string(), "-extensions", "v3"});
    ASSERT_TRUE(r && r->exit_status == 0) << (r ? r->err : "");
    install(text_of(home_ / "c.pem"), text_of(home_ / "k.pem"));
  }

  // One of our own CAs, signed again with another validity (seconds from now).
  void install_with_validity(std::int64_t from, std::int64_t until) {
    auto a = ca::Authority::generate("Kelp Local CA (old, 2024-01-01)");
    ASSERT_TRUE(a);
    BIO* kb = BIO_new_mem_buf(a->key_pem().data(), static_cast<int>(a->key_pem().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO* cb = BIO_new_mem_buf(a->cert_pem().data(), static_cast<int>(a->cert_pem().size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    ASN1_TIME_set(X509_getm_notBefore(x), time(nullptr) + from);
    ASN1_TIME_set(X509_getm_notAfter(x), time(nullptr) + until);
    X509_sign(x, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    const std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(out);
    BIO_free(cb);
    BIO_free(kb);
    X509_free(x);
    EVP_PKEY_free(key);
    install(pem, a->key_pem());
  }

  void install(const std::string& cert, const std::string& key) {
    auto a = ca::Authority::from_pem(cert, key);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(ca::save(data_, store_, *a, "Kelp Local CA (old, 2024-01-01)"));
  }
};

}  // namespace

TEST_F(SetupTest, SetUpReuseAndRemove) {
  const CaStatus none = kelp_intercept::status(data_);
  EXPECT_EQ(none, (CaStatus{true, false, false, std::nullopt,
                            "No certificate yet. Set one up to intercept Claude or ChatGPT."}));

  auto first = kelp_intercept::setup(data_, store_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->installed);
  EXPECT_TRUE(first->trusted);
  EXPECT_EQ(first->message, "Certificate is installed and trusted for SSL.");
  ASSERT_TRUE(first->common_name);
  EXPECT_TRUE(first->common_name->starts_with("Kelp Local CA (")) << *first->common_name;
  const std::string cert = text_of(ca::cert_path(data_));
  EXPECT_TRUE(nss::present(cert).value());
  EXPECT_TRUE(kelp_intercept::covers_chatgpt(data_, store_).value());

  // a second set-up keeps the CA and trusts it again
  ASSERT_TRUE(nss::untrust());
  EXPECT_FALSE(kelp_intercept::status(data_).trusted);
  auto second = kelp_intercept::setup(data_, store_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(text_of(ca::cert_path(data_)), cert);
  EXPECT_TRUE(second->trusted);

  ASSERT_TRUE(kelp_intercept::uninstall(data_, store_));
  EXPECT_FALSE(fs::exists(ca::cert_path(data_)));
  EXPECT_FALSE(fs::exists(ca::name_path(data_)));
  EXPECT_TRUE(fs::is_directory(data_ / "interception"));
  EXPECT_FALSE(store_.key);
  EXPECT_FALSE(nss::present(cert).value());
  EXPECT_EQ(kelp_intercept::status(data_).installed, false);
  EXPECT_FALSE(kelp_intercept::covers_chatgpt(data_, store_).value());
  ASSERT_TRUE(kelp_intercept::uninstall(data_, store_));  // nothing left: still fine
}

TEST_F(SetupTest, CaNotCoveringChatGptIsReplaced) {
  install_foreign_ca("permitted;DNS:claude.ai,permitted;DNS:.claude.ai");
  const std::string old = text_of(ca::cert_path(data_));
  ASSERT_TRUE(nss::trust(ca::cert_path(data_)));
  EXPECT_FALSE(kelp_intercept::covers_chatgpt(data_, store_).value());

  auto s = kelp_intercept::setup(data_, store_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(text_of(ca::cert_path(data_)), old);
  EXPECT_NE(s->common_name, "Kelp Local CA (old, 2024-01-01)");
  EXPECT_FALSE(nss::present(old).value());  // the old trust went with it
  EXPECT_TRUE(kelp_intercept::covers_chatgpt(data_, store_).value());
}

TEST_F(SetupTest, CaNearItsEndIsReplacedAnExpiredOneIsNotTrusted) {
  install_with_validity(-86'400, 20 * 86'400);  // 20 days left
  const std::string old = text_of(ca::cert_path(data_));
  auto s = kelp_intercept::setup(data_, store_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(text_of(ca::cert_path(data_)), old);

  // an expired CA in the database is reported as not trusted
  ASSERT_TRUE(kelp_intercept::uninstall(data_, store_));
  install_with_validity(-2 * 86'400, -86'400);  // ended yesterday
  ASSERT_TRUE(nss::trust(ca::cert_path(data_)));
  EXPECT_TRUE(nss::present(text_of(ca::cert_path(data_))).value());
  const CaStatus st = kelp_intercept::status(data_);
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.trusted);
  EXPECT_EQ(st.message, "Certificate is installed but not trusted yet.");
}

TEST_F(SetupTest, BrokenAndPartialStates) {
  {
    SCOPED_TRACE("a certificate without its key: a new CA replaces it");
    write_text(ca::cert_path(data_), ca::Authority::generate("Kelp Local CA (x, 2026-01-01)")->cert_pem());
    const std::string old = text_of(ca::cert_path(data_));
    EXPECT_FALSE(kelp_intercept::covers_chatgpt(data_, store_).value());
    EXPECT_FALSE(kelp_intercept::load_installed(data_, store_).value());
    auto s = kelp_intercept::setup(data_, store_);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_NE(text_of(ca::cert_path(data_)), old);
    EXPECT_TRUE(store_.key);
  }
  {
    SCOPED_TRACE("a blank name file");
    write_text(ca::name_path(data_), " \n");
    const CaStatus st = kelp_intercept::status(data_);
    EXPECT_TRUE(st.installed);
    EXPECT_FALSE(st.common_name);
  }
  {
    SCOPED_TRACE("an unparsable certificate: reported, refused, still removable");
    write_text(ca::cert_path(data_), "not a certificate");
    const CaStatus st = kelp_intercept::status(data_);
    EXPECT_TRUE(st.installed);
    EXPECT_FALSE(st.trusted);
    auto s = kelp_intercept::setup(data_, store_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("the CA certificate does not parse")) << s.error().message();
    EXPECT_FALSE(kelp_intercept::covers_chatgpt(data_, store_));
    ASSERT_TRUE(kelp_intercept::uninstall(data_, store_));
    EXPECT_FALSE(fs::exists(ca::cert_path(data_)));
    EXPECT_FALSE(store_.key);
    EXPECT_TRUE(nss::parse_listing(kelp_platform::run_command({"certutil", "-L", "-d", "sql:" + (home_ / ".pki/nssdb").string()})->out).empty());
  }
  {
    SCOPED_TRACE("a key store that fails");
    store_.fail = "the collection is locked";
    auto s = kelp_intercept::setup(data_, store_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "the collection is locked");
    EXPECT_EQ(kelp_intercept::uninstall(data_, store_).error().message(), "the collection is locked");
  }
}

// The key in a file, for users who keep keys out of the keychain.
TEST_F(SetupTest, KeyInAFile) {
  auto store = kelp_intercept::key_store_for(kelp_config::KeyStorage::file, data_);
  auto s = kelp_intercept::setup(data_, *store);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::exists(kelp_intercept::key_file_path(data_)));
  ASSERT_TRUE(kelp_intercept::uninstall(data_, *store));
  EXPECT_FALSE(fs::exists(kelp_intercept::key_file_path(data_)));
}

// The key in the real Secret Service (testing/with_secret_service.sh).
TEST_F(SetupTest, SecretServiceKey) {
  if (!std::getenv("KELP_SECRET_SERVICE_TEST")) GTEST_SKIP() << "runs under testing/with_secret_service.sh";
  auto store = kelp_intercept::key_store_for(kelp_config::KeyStorage::keychain, data_);
  auto s = kelp_intercept::setup(data_, *store);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(kelp_intercept::load_installed(data_, *store).value());
  ASSERT_TRUE(kelp_intercept::uninstall(data_, *store));
  EXPECT_FALSE(store->load_key().value());
}

// A cloud host's name runs past what a common name holds; the set-up still makes its CA.
TEST_F(SetupTest, AMachineWithALongNameIsSetUp) {
  const std::string computer = "ip-172-31-22-45.eu-west-1.compute.internal.x";  // 44 characters
  auto s = kelp_intercept::setup(data_, store_, computer);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->common_name);
  EXPECT_TRUE(s->common_name->starts_with("Kelp Local CA (" + computer.substr(0, 36) + ", ")) << *s->common_name;
  EXPECT_EQ(s->common_name->size(), 64u);
  EXPECT_TRUE(s->trusted);
}
