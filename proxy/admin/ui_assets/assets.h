#pragma once
// The built settings front-end as the program carries it: each file Brotli-compressed, with its
// media type, its size before compression, its SHA-256 and whether its name carries a content
// hash (so it may be cached for good). Generated at build time from the front-end's build folder;
// a build without the front-end carries none.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelp_proxy::admin::ui_assets {

struct Asset {
  std::string_view path;  // "index.html", "assets/app-YMLF5CYN.js"
  std::string_view type;
  std::string_view sha256;  // lower-case hex of the uncompressed bytes
  bool immutable = false;
  std::size_t bytes = 0;   // uncompressed size
  std::string_view brotli;  // the compressed bytes
};

std::span<const Asset> all();
// The pages' Content-Security-Policy; empty without a front-end.
std::string_view csp();
// The file's bytes uncompressed; none when they do not decode to the size it names.
std::optional<std::string> decoded(const Asset& a);

}  // namespace kelp_proxy::admin::ui_assets
