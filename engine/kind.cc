#include "engine/kind.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "text/quote.h"

namespace kelp_engine {

using kelp_text::quoted;

std::string InvalidKind::message() const {
  return "invalid type name " + quoted(text_) + ": use 1 to 32 characters A-Z, 0-9 and _, starting with a letter";
}

bool EntityKind::valid(std::string_view t) {
  if (t.empty() || t.size() > 32) return false;
  if (t[0] < 'A' || t[0] > 'Z') return false;
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

kelp::expected<EntityKind, InvalidKind> EntityKind::make(std::string_view text) {
  if (!valid(text)) return kelp::make_unexpected(InvalidKind(std::string(text)));
  return EntityKind(std::make_shared<const std::string>(text));
}

namespace kinds {
namespace {
EntityKind builtin(std::string_view name) {
  auto k = EntityKind::make(name);
  if (!k) std::abort();
  return *k;
}
}  // namespace
#define KELP_KIND(fn, text) \
  const EntityKind& fn() {  \
    static const EntityKind k = builtin(text); \
    return k;               \
  }
KELP_KIND(email, "EMAIL")
KELP_KIND(phone, "PHONE")
KELP_KIND(card, "CARD")
KELP_KIND(iban, "IBAN")
KELP_KIND(secret, "SECRET")
KELP_KIND(ip, "IP")
KELP_KIND(url, "URL")
KELP_KIND(natid, "NATID")
KELP_KIND(person, "PERSON")
KELP_KIND(org, "ORG")
KELP_KIND(location, "LOCATION")
#undef KELP_KIND
}  // namespace kinds

ScopeId ScopeId::profile(std::string_view name) {
  ScopeId s;
  s.text_.reserve(8 + name.size());
  s.text_ = "profile:";
  s.text_.append(name);
  return s;
}

ScopeId ScopeId::keyed(std::span<const std::uint8_t, 32> key, std::string_view id) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  ScopeId s;
  s.text_ = "conv:";
  for (int i = 0; i < 16; ++i) {
    s.text_.push_back(kHex[mac[i] >> 4]);
    s.text_.push_back(kHex[mac[i] & 15]);
  }
  return s;
}

}  // namespace kelp_engine
