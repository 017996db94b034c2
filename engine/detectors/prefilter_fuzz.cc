// Each built-in detector against a plain left-to-right search of its whole pattern with the same
// checks (plain_search.h), over arbitrary text made valid UTF-8 as the engine does: the detectors
// try their patterns only where a cheap scan of the text allows, or decide ASCII cases by hand,
// and must find exactly what the plain search finds, in the same order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/detectors/card.h"
#include "engine/detectors/email.h"
#include "engine/detectors/iban.h"
#include "engine/detectors/ip.h"
#include "engine/detectors/natid.h"
#include "engine/detectors/phone.h"
#include "engine/detectors/plain_search.h"
#include "engine/detectors/secret.h"
#include "text/unicode.h"

namespace {

using namespace kelp_engine;
using namespace kelp_engine::detect;
using plain::Spans;

void expect(const char* what, std::string_view text, const Spans& got, const Spans& want) {
  if (got == want) return;
  std::fprintf(stderr, "%s: the detector and the plain search differ (%zu and %zu findings) over:\n%.*s\n", what,
               got.size(), want.size(), static_cast<int>(text.size()), text.data());
  std::abort();
}

Spans found(const Detector& d, std::string_view text) {
  std::vector<Candidate> out;
  d.find(text, out);
  return plain::spans(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The plain search tries every position with backtracking patterns: long inputs only cost time.
  if (size > 8192) return 0;
  const std::string text = kelp_text::unicode::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  static const std::unique_ptr<phone::Phone> kPhone = std::move(*phone::Phone::make({"US", "GB"}));
  static const std::vector<natid::NatId> kNatIds = [] {
    std::vector<natid::NatId> v;
    for (const plain::Locale& l : plain::locales()) v.push_back(std::move(*natid::NatId::make({l.name})));
    return v;
  }();

  expect("email", text, found(email::Email(), text), plain::email(text));
  expect("iban", text, found(iban::Iban(), text), plain::iban(text));
  expect("card", text, found(card::Card(), text), plain::card(text));
  expect("phone", text, found(*kPhone, text), plain::phone(*kPhone, text));
  for (std::size_t i = 0; i < kNatIds.size(); ++i) {
    expect(plain::locales()[i].name, text, found(kNatIds[i], text), plain::natid(i, text));
  }
  // IPv4 only: an IPv6 address holds a ":", which no IPv4 address does.
  Spans v4 = found(ip::Ip(true), text);
  std::erase_if(v4, [&](const auto& s) { return text.substr(s.first, s.second - s.first).find(':') != std::string::npos; });
  expect("ipv4", text, v4, plain::ipv4(text));
  // The IPv6 shape, read by hand, at every start.
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (ip::v6_shape_end(text, at) != plain::ipv6_shape_end(text, at)) {
      std::fprintf(stderr, "ipv6 shape: the hand reading and the pattern differ at %zu over:\n%s\n", at, text.c_str());
      std::abort();
    }
  }
  // Token shapes in the detector's order, then the assigned values.
  Spans secrets = plain::secret_shapes(text);
  const Spans assigned = plain::secret_assignments(text);
  secrets.insert(secrets.end(), assigned.begin(), assigned.end());
  expect("secret", text, found(secret::Secret(), text), secrets);
  return 0;
}
