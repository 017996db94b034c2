// The PEM reader and the CA loader over any text: first_cert never reads past the first
// certificate (text appended after it changes nothing), and from_pem either fails with a text or
// keeps the texts it was given unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "intercept/ca.h"

namespace ca = kelp_intercept::ca;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto first = ca::first_cert(in);
  if (first) {
    const auto again = ca::first_cert(in + "\n-----BEGIN CERTIFICATE-----\ngarbage");
    if (!again || *again != *first) std::abort();
  }
  // The text up to the first NUL as the certificate, the rest as the key.
  const std::size_t cut = in.find('\0');
  const std::string cert = in.substr(0, cut), key = cut == std::string::npos ? in : in.substr(cut + 1);
  auto a = ca::Authority::from_pem(cert, key);
  if (a && (a->cert_pem() != cert || a->key_pem() != key)) std::abort();
  if (!a && a.error().empty()) std::abort();
  (void)ca::common_name(in);
  (void)ca::not_after(in);
  return 0;
}
