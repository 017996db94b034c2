#pragma once
// gzip in and out for the Claude web app's compressed chat frames. Inflation stops at a limit, so
// a small hostile frame cannot unpack into more memory than a whole request may take.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_adapters::claude_web {

// What a frame may inflate to when the caller names no limit: the default request body limit.
inline constexpr std::size_t kDefaultInflateLimit = std::size_t{32} << 20;

// One gzip member: a 10-byte header without name, comment or extra field, modification time 0,
// extra flags 4 and operating system 255, the deflate stream at level 1, the CRC-32 and length.
// None when zlib cannot start or fails (out of memory): the caller fails what it was doing.
std::optional<std::string> gzip(std::string_view bytes);
// The same with zlib's memory taken from `alloc` and given back to `release` (null: zlib's own).
std::optional<std::string> gzip(std::string_view bytes, void* (*alloc)(void*, unsigned, unsigned),
                                void (*release)(void*, void*));

enum class GunzipError {
  bad_data,   // a bad header, bad deflate data, a trailer that does not match, a stream cut off
  too_large,  // more than the limit when inflated
};

// The decompressed bytes of a gzip stream (one member or several in a row).
kelp::expected<std::string, GunzipError> inflate_gzip(std::string_view bytes,
                                                      std::size_t limit = kDefaultInflateLimit);
// The same, with every failure as none.
std::optional<std::string> gunzip(std::string_view bytes, std::size_t limit = kDefaultInflateLimit);

}  // namespace kelp_adapters::claude_web
