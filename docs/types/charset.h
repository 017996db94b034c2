#pragma once
// Character sets of the files we read: byte-order marks, decoding into UTF-8, and a guess of the
// encoding of bytes that are not UTF-8. Decoding never fails: malformed sequences become U+FFFD.
#include <string>
#include <string_view>

namespace kelp_docs::types::charset {

enum class Bom { None, Utf8, Utf16Le, Utf16Be };

struct Marked {
  Bom bom = Bom::None;
  std::string_view rest;  // the bytes after the mark (all of them without one)
};

// EF BB BF (needs all three), FF FE or FE FF at the start of `bytes`.
Marked split_bom(std::string_view bytes);

// The bytes after a byte-order mark, decoded by the mark's encoding (valid UTF-8 is copied).
std::string decode_marked(const Marked& marked);

// `bytes` decoded from `encoding` (a converter name), without treating a byte-order mark
// specially; malformed and unmapped sequences become U+FFFD.
std::string decode(std::string_view bytes, const char* encoding);

// The likeliest encoding of `bytes`, which are known not to be UTF-8: never a Unicode encoding,
// and with the names the web uses for the legacy ones (ISO-8859-1 is read as windows-1252).
// windows-1252 when nothing fits better.
std::string detect(std::string_view bytes);

}  // namespace kelp_docs::types::charset
