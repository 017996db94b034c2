// Every built-in detector over arbitrary text (made valid UTF-8 first, as the engine does): no
// crash, and every candidate a non-empty span on character boundaries inside the text, of the
// detector's own kind.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/builtin_detectors.h"
#include "engine/detect.h"
#include "text/unicode.h"

namespace unicode = kelp_text::unicode;

namespace {

using namespace kelp_engine;

struct Built {
  std::unique_ptr<Detector> detector;
  const EntityKind* kind;
};

const std::vector<Built>& detectors() {
  static const auto d = [] {
    std::vector<Built> v;
    v.push_back({make_secret_detector(), &kinds::secret()});
    v.push_back({make_card_detector(), &kinds::card()});
    v.push_back({make_iban_detector(), &kinds::iban()});
    v.push_back({std::move(*make_natid_detector({"US", "GB", "DE", "FR", "ES", "IT", "NL", "PL", "RO"})),
                 &kinds::natid()});
    v.push_back({make_email_detector(), &kinds::email()});
    v.push_back({make_url_detector(), &kinds::url()});
    v.push_back({make_ip_detector(true), &kinds::ip()});
    v.push_back({std::move(*make_phone_detector({"US", "GB", "DE", "FR"})), &kinds::phone()});
    return v;
  }();
  return d;
}

bool boundary(std::string_view t, std::size_t at) {
  return at == t.size() || (static_cast<unsigned char>(t[at]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = unicode::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<Candidate> all;
  for (const Built& b : detectors()) {
    const std::size_t before = all.size();
    b.detector->find(text, all);
    for (std::size_t i = before; i < all.size(); ++i) {
      const Candidate& c = all[i];
      if (c.start >= c.end || c.end > text.size() || !boundary(text, c.start) || !boundary(text, c.end) ||
          !(c.kind == *b.kind)) {
        std::abort();
      }
    }
  }
  const std::vector<Candidate> kept = resolve(std::move(all));
  for (std::size_t i = 1; i < kept.size(); ++i) {
    if (kept[i - 1].end > kept[i].start) std::abort();
  }
  return 0;
}
