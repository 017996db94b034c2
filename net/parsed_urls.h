#pragma once
// Internal to the client: request addresses parsed once per driver, handed to libcurl parsed
// (CURLOPT_CURLU) in place of their text, which it would parse again for every exchange. libcurl
// only reads a parsed address, so the exchanges to one address share it.
#include <memory>
#include <string>
#include <unordered_map>

struct Curl_URL;  // libcurl's CURLU

namespace kelp_net::detail {

struct ParsedUrl {
  Curl_URL* handle = nullptr;
  bool https = false;  // the scheme is https (else http, or one libcurl will refuse)
  bool web = false;    // the scheme is http or https
  ParsedUrl() = default;
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  ~ParsedUrl();
};

// Not safe for concurrent use: each driver keeps its own, on its loop.
class ParsedUrls {
 public:
  // At most this many addresses are kept; past it the set starts over.
  static constexpr std::size_t kMaxKept = 64;

  // `url` parsed as libcurl parses a URL given as text, or null where that parse fails: that
  // text then goes to libcurl as it is, to fail there with libcurl's own error. Exchanges hold
  // what they were given until they end, whatever the set drops meanwhile.
  std::shared_ptr<const ParsedUrl> get(const std::string& url);

 private:
  std::unordered_map<std::string, std::shared_ptr<const ParsedUrl>> kept_;
};

}  // namespace kelp_net::detail
