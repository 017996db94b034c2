#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/client.h"
#include "net/engine.h"

namespace kelp_net {

struct RootCertificates::Impl {
  std::vector<X509*> certs;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (X509* c : certs) X509_free(c);
  }
};

namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? "not a PEM certificate bundle" : text;
}

}  // namespace

kelp::expected<RootCertificates, std::string> RootCertificates::from_pem(std::string_view pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return kelp::unexpected(openssl_error_text());
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) return kelp::unexpected(openssl_error_text());
  auto impl = std::make_shared<Impl>();
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_up_ref(info->x509) == 1) impl->certs.push_back(info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (impl->certs.empty()) return kelp::unexpected(std::string("no certificate in the PEM text"));
  RootCertificates out;
  out.impl_ = std::move(impl);
  return out;
}

std::size_t RootCertificates::size() const { return impl_ ? impl_->certs.size() : 0; }

namespace detail {

void add_to_store(const RootCertificates& roots, void* ssl_ctx) {
  if (!roots.impl()) return;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : roots.impl()->certs) X509_STORE_add_cert(store, c);  // a repeat is refused harmlessly
  ERR_clear_error();
}

}  // namespace detail
}  // namespace kelp_net
