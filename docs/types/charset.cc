#include "docs/types/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "text/unicode.h"

namespace kelp_docs::types::charset {
namespace {

// Every sequence the converter cannot map becomes U+FFFD. ICU's own substitution writes U+001A
// for single-byte code pages, which would read as a control character.
void replace_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
struct DetectorCloser {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};

// Appends UTF-16 code units as UTF-8, keeping a high surrogate that ends one chunk for the next.
class Utf16ToUtf8 {
 public:
  explicit Utf16ToUtf8(std::string& out) : out_(out) {}
  void add(const UChar* units, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const char32_t u = units[i];
      if (high_) {
        const char32_t h = high_;
        high_ = 0;
        if (u >= 0xDC00 && u <= 0xDFFF) {
          kelp_text::unicode::append_utf8(out_, 0x10000 + ((h - 0xD800) << 10) + (u - 0xDC00));
          continue;
        }
        kelp_text::unicode::append_utf8(out_, 0xFFFD);
      }
      if (u >= 0xD800 && u <= 0xDBFF) high_ = u;
      else if (u >= 0xDC00 && u <= 0xDFFF) kelp_text::unicode::append_utf8(out_, 0xFFFD);
      else if (u < 0x80) out_.push_back(static_cast<char>(u));
      else kelp_text::unicode::append_utf8(out_, u);
    }
  }
  void finish() {
    if (high_) kelp_text::unicode::append_utf8(out_, 0xFFFD);
    high_ = 0;
  }

 private:
  std::string& out_;
  char32_t high_ = 0;
};

// Detector answers that cannot be right for bytes that are not UTF-8 and hold no zero byte, or
// that no file on a desktop is written in (EBCDIC).
bool implausible(const char* name) {
  static constexpr std::array kSkip{"UTF-8", "UTF-16BE", "UTF-16LE", "UTF-32BE", "UTF-32LE",
                                    "IBM420_rtl", "IBM420_ltr", "IBM424_rtl", "IBM424_ltr"};
  for (const char* s : kSkip)
    if (std::strcmp(name, s) == 0) return true;
  return std::strncmp(name, "ISO-2022", 8) == 0;  // 7-bit: such bytes would be valid UTF-8
}

// The detector's names mapped as the web's encoding labels map them: browsers read ISO-8859-1 and
// ISO-8859-9 as their Windows supersets, and their EUC-KR, Shift_JIS and Big5 are Microsoft's
// and Hong Kong's extensions.
const char* web_name(const char* name) {
  struct Alias {
    const char* detected;
    const char* decoder;
  };
  static constexpr Alias kAliases[] = {
      {"ISO-8859-1", "windows-1252"}, {"ISO-8859-9", "windows-1254"}, {"EUC-KR", "windows-949"},
      {"Shift_JIS", "windows-31j"},   {"Big5", "Big5-HKSCS"},
  };
  for (const Alias& a : kAliases)
    if (std::strcmp(name, a.detected) == 0) return a.decoder;
  return name;
}

}  // namespace

Marked split_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return {Bom::Utf8, bytes.substr(3)};
  if (bytes.starts_with("\xFF\xFE")) return {Bom::Utf16Le, bytes.substr(2)};
  if (bytes.starts_with("\xFE\xFF")) return {Bom::Utf16Be, bytes.substr(2)};
  return {Bom::None, bytes};
}

std::string decode_marked(const Marked& marked) {
  switch (marked.bom) {
    case Bom::Utf16Le: return decode(marked.rest, "UTF-16LE");
    case Bom::Utf16Be: return decode(marked.rest, "UTF-16BE");
    case Bom::Utf8:
    case Bom::None: break;
  }
  if (kelp_text::unicode::valid_utf8(marked.rest)) return std::string(marked.rest);
  return decode(marked.rest, "UTF-8");
}

std::string decode(std::string_view bytes, const char* encoding) {
  std::string out;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(encoding, &err));
  if (U_FAILURE(err)) {
    // Only our own names reach here, and every one of them opens; keep the text readable anyway.
    return kelp_text::unicode::sanitize_utf8(bytes);
  }
  ucnv_setToUCallBack(cnv.get(), replace_callback, nullptr, nullptr, nullptr, &err);
  out.reserve(bytes.size() + bytes.size() / 2);
  Utf16ToUtf8 sink(out);
  std::array<UChar, 16384> buf;
  const char* src = bytes.data();
  const char* const end = src + bytes.size();
  for (;;) {
    UChar* target = buf.data();
    err = U_ZERO_ERROR;
    ucnv_toUnicode(cnv.get(), &target, buf.data() + buf.size(), &src, end, nullptr, true, &err);
    sink.add(buf.data(), static_cast<std::size_t>(target - buf.data()));
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
  }
  sink.finish();
  return out;
}

std::string detect(std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorCloser> det(ucsdet_open(&err));
  if (U_FAILURE(err)) return "windows-1252";
  const auto len = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  ucsdet_setText(det.get(), bytes.data(), len, &err);
  int32_t found = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(det.get(), &found, &err);
  if (U_FAILURE(err)) return "windows-1252";
  for (int32_t i = 0; i < found; ++i) {
    const char* name = ucsdet_getName(matches[i], &err);
    if (U_SUCCESS(err) && name && !implausible(name)) return web_name(name);
  }
  return "windows-1252";
}

}  // namespace kelp_docs::types::charset
