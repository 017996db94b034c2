#pragma once
// Zip packages made in memory for the tests and benchmarks, down to damaged ones: wrong CRCs,
// other methods, the encryption flag, raw name bytes, and entries that unpack to gigabytes from a
// few kilobytes (self-contained deflate segments repeated).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp_docs::testing {

struct ZipEntry {
  ZipEntry() = default;
  ZipEntry(std::string name, std::string data = {}, std::uint16_t method = 8, std::uint16_t flags = 0)
      : name(std::move(name)), data(std::move(data)), method(method), flags(flags) {}

  std::string name;
  std::string data;  // the content; deflated unless `method` is 0
  std::uint16_t method = 8;  // 0 stored, 8 deflate; any other number labels stored bytes
  std::uint16_t flags = 0;   // general-purpose bits: 1 encrypted, 0x800 UTF-8 name
  std::optional<std::uint32_t> crc;      // a CRC-32 other than the data's
  std::optional<std::string> packed;     // bytes stored as they are, in place of compressing `data`
  std::optional<std::uint64_t> size;     // a declared size other than the data's
};

namespace zip_detail {

inline void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Raw deflate; `flush` Z_FULL_FLUSH leaves a self-contained segment that can be repeated.
inline std::string deflate_raw(std::string_view data, int flush = Z_FINISH, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, flush) == Z_STREAM_ERROR) std::abort();
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace zip_detail

inline std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// An entry of `n` zero bytes whose deflated form is about a thousandth of that.
inline ZipEntry zeros_entry(std::string name, std::uint64_t n) {
  constexpr std::uint64_t kSegment = 1 << 20;
  static const std::string block(kSegment, '\0');
  static const std::string segment = zip_detail::deflate_raw(block, Z_FULL_FLUSH, 9);
  static const std::uint32_t segment_crc = crc32_of(block);
  ZipEntry e;
  e.name = std::move(name);
  e.packed.emplace();
  std::uint32_t crc = 0;
  for (std::uint64_t i = 0; i < n / kSegment; ++i) {
    *e.packed += segment;
    crc = static_cast<std::uint32_t>(crc32_combine64(crc, segment_crc, kSegment));
  }
  if (const std::uint64_t rest = n % kSegment) {
    *e.packed += zip_detail::deflate_raw(std::string_view(block).substr(0, rest), Z_FULL_FLUSH, 9);
    crc = static_cast<std::uint32_t>(crc32_combine64(crc, crc32_of(std::string_view(block).substr(0, rest)), rest));
  }
  *e.packed += std::string("\x03\x00", 2);  // a final, empty block
  e.crc = crc;
  e.size = n;
  return e;
}

// A zip package (no zip64: sizes and offsets below 4 GiB, fewer than 65,536 entries).
inline std::string zip(const std::vector<ZipEntry>& entries) {
  using zip_detail::put;
  std::string out, directory;
  for (const ZipEntry& e : entries) {
    const std::string packed = e.packed ? *e.packed : e.method == 8 ? zip_detail::deflate_raw(e.data) : e.data;
    const std::uint32_t crc = e.crc ? *e.crc : crc32_of(e.data);
    const std::uint64_t size = e.size ? *e.size : e.data.size();
    const std::uint64_t offset = out.size();
    auto header = [&](std::string& to, bool central) {
      put(to, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) put(to, 20, 2);  // made by
      put(to, 20, 2);               // needed
      put(to, e.flags, 2);
      put(to, e.method, 2);
      put(to, 0, 2);       // time
      put(to, 0x21, 2);    // date: 1980-01-01
      put(to, crc, 4);
      put(to, packed.size(), 4);
      put(to, size, 4);
      put(to, e.name.size(), 2);
      put(to, 0, 2);  // extra
      if (central) {
        put(to, 0, 2);  // comment
        put(to, 0, 2);  // disk
        put(to, 0, 2);  // internal attributes
        put(to, 0, 4);  // external attributes
        put(to, offset, 4);
      }
      to += e.name;
    };
    header(out, false);
    out += packed;
    header(directory, true);
  }
  const std::uint64_t dir_offset = out.size();
  out += directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, directory.size(), 4);
  put(out, dir_offset, 4);
  put(out, 0, 2);
  return out;
}

// A package of parts given as (name, text), deflated.
inline std::string package(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, text] : parts) entries.push_back(ZipEntry{name, text});
  return zip(entries);
}

}  // namespace kelp_docs::testing
