#include "adapters/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace kelp_adapters::claude_web {

namespace {

void put_le32(std::uint32_t v, std::string& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// zlib counts in 32-bit units; feed it in steps no larger than that.
constexpr std::size_t kStep = std::size_t{1} << 30;

}  // namespace

std::optional<std::string> gzip(std::string_view bytes) { return gzip(bytes, nullptr, nullptr); }

std::optional<std::string> gzip(std::string_view bytes, void* (*alloc)(void*, unsigned, unsigned),
                                void (*release)(void*, void*)) {
  std::string out = {'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', '\x04', '\xff'};
  z_stream z{};
  z.zalloc = alloc;
  z.zfree = release;
  // Raw deflate (negative window bits): header and trailer are written here, so their fields are
  // exactly the ones above rather than zlib's defaults.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  out.reserve(out.size() + deflateBound(&z, static_cast<uLong>(std::min(bytes.size(), kStep))) + 8);
  std::size_t in_at = 0;
  int rc = Z_OK;
  do {
    if (z.avail_in == 0 && in_at < bytes.size()) {
      const std::size_t take = std::min(bytes.size() - in_at, kStep);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_at));
      z.avail_in = static_cast<uInt>(take);
      in_at += take;
    }
    const std::size_t before = out.size();
    const std::size_t room = std::max<std::size_t>(out.capacity() - before, 64 * 1024);
    out.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(std::min(room, kStep));
    rc = deflate(&z, in_at == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    out.resize(before + std::min(room, kStep) - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      return std::nullopt;
    }
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  auto crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    const std::size_t n = std::min(bytes.size() - at, kStep);
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(n)));
  }
  put_le32(crc, out);
  put_le32(static_cast<std::uint32_t>(bytes.size()), out);  // the length modulo 2^32, as gzip has it
  return out;
}

kelp::expected<std::string, GunzipError> inflate_gzip(std::string_view bytes, std::size_t limit) {
  std::string out;
  // The trailer's length field sizes the output at once (deflate cannot expand more than about
  // 1032 to 1, and never past the limit, so a lying trailer reserves little).
  if (bytes.size() >= 18) {
    std::uint32_t isize = 0;
    for (int i = 0; i < 4; ++i) isize |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[bytes.size() - 4 + i])) << (8 * i);
    out.reserve(std::min({std::size_t{isize}, limit, bytes.size() * 1032}));
  }
  z_stream z{};
  // 16 + 15: gzip wrapping only, with its header and trailer checks.
  if (inflateInit2(&z, 16 + 15) != Z_OK) return kelp::make_unexpected(GunzipError::bad_data);
  std::size_t in_at = 0;
  std::array<char, 64 * 1024> buf;
  int rc = Z_OK;
  bool error = false;
  bool over = false;
  for (;;) {
    if (z.avail_in == 0 && in_at < bytes.size()) {
      const std::size_t take = std::min(bytes.size() - in_at, kStep);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_at));
      z.avail_in = static_cast<uInt>(take);
      in_at += take;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = buf.size() - z.avail_out;
    if (got > limit - out.size()) {
      over = true;
      break;
    }
    out.append(buf.data(), got);
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after the trailer is not gzip.
      if (z.avail_in == 0 && in_at == bytes.size()) break;
      if (inflateReset(&z) != Z_OK) {
        error = true;
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_at == bytes.size()) {
      error = true;  // the stream ends before its trailer
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error = true;
      break;
    }
  }
  inflateEnd(&z);
  if (over) return kelp::make_unexpected(GunzipError::too_large);
  if (error) return kelp::make_unexpected(GunzipError::bad_data);
  return out;
}

std::optional<std::string> gunzip(std::string_view bytes, std::size_t limit) {
  auto r = inflate_gzip(bytes, limit);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace kelp_adapters::claude_web
