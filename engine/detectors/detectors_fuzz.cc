// Every built-in detector over arbitrary text (made valid UTF-8 first, as the engine does), all
// sharing one scan of the text: no crash, the runs of digits they share are those of the text, the
// lists made from them are those their descriptions give, and every candidate a non-empty span on
// character boundaries inside the text, of the detector's own kind.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "engine/builtin_detectors.h"
#include "engine/detect.h"
#include "engine/detectors/plain_search.h"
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

// Whether a decimal digit starts at `at`, asked of ICU character by character.
bool detect_digit_at(std::string_view t, std::size_t at) {
  return u_charType(static_cast<UChar32>(unicode::decode_at(t, at))) == U_DECIMAL_DIGIT_NUMBER;
}
bool detect_digit_before(std::string_view t, std::size_t at) {
  return at > 0 && u_charType(static_cast<UChar32>(unicode::decode_before(t, at))) == U_DECIMAL_DIGIT_NUMBER;
}
std::size_t next_char(std::string_view t, std::size_t at) {
  std::size_t len = 1;
  unicode::decode_at(t, at, &len);
  return at + len;
}

bool boundary(std::string_view t, std::size_t at) {
  return at == t.size() || (static_cast<unsigned char>(t[at]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = unicode::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  // The runs of digits the detectors share: every digit of the text in one, and no two runs
  // side by side.
  const ScanText shared(text);
  std::size_t at = 0;
  for (const DigitRun& r : shared.digit_runs()) {
    if (r.start < at || r.start >= r.end || r.end > text.size() || detect_digit_before(text, r.start)) std::abort();
    for (; at < r.start; at = next_char(text, at)) {
      if (detect_digit_at(text, at)) std::abort();
    }
    std::size_t count = 0;
    for (; at < r.end; at = next_char(text, at), ++count) {
      if (!detect_digit_at(text, at)) std::abort();
    }
    if (at != r.end || count != r.digits) std::abort();
  }
  for (; at < text.size(); at = next_char(text, at)) {
    if (detect_digit_at(text, at)) std::abort();
  }
  // The lists made from the runs in one pass, as each is read from its description.
  if (!(detect::plain::listed(shared) == detect::plain::run_lists(text))) std::abort();
  std::vector<Candidate> all;
  for (const Built& b : detectors()) {
    const std::size_t before = all.size();
    b.detector->find(shared, all);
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
