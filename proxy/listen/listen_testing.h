#pragma once
// Helpers for the interception roads' tests: an answer body of scripted pieces, and reading an
// answer body to its end.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/test_support.h"
#include "proxy/http/body_testing.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy::listen::testing {

using kelp_proxy::testing::Scripted;

struct Pulled {
  std::string body;
  std::size_t pieces = 0;
  std::optional<std::string> error;
};

// Reads at most `max_pieces` pieces (all by default) on a loop of its own.
inline Pulled pull(BodyStream& body, std::size_t max_pieces = SIZE_MAX) {
  return kelp_net::run([&]() -> boost::asio::awaitable<Pulled> {
    Pulled p;
    while (p.pieces < max_pieces) {
      auto piece = co_await body.next();
      if (!piece) {
        p.error = piece.error();
        co_return p;
      }
      if (!*piece) co_return p;
      p.body += **piece;
      ++p.pieces;
    }
    co_return p;
  }());
}

// The whole body of an answer, whole or streamed.
inline Pulled body_of(HttpResponse& response) {
  if (auto* whole = std::get_if<std::string>(&response.body)) return {*whole, 1, std::nullopt};
  return pull(*std::get<std::unique_ptr<BodyStream>>(response.body));
}

// The capture files (manifests left out) below `dir`, in name order.
inline std::vector<std::filesystem::path> capture_files(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".json" && it->path().filename() != "manifest.json")
      found.insert(it->path());
  return {found.begin(), found.end()};
}

}  // namespace kelp_proxy::listen::testing
