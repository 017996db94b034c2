#include "net/parsed_urls.h"

#include <curl/curl.h>

#include "net/text.h"

namespace kelp_net::detail {

ParsedUrl::~ParsedUrl() { curl_url_cleanup(handle); }

std::shared_ptr<const ParsedUrl> ParsedUrls::get(const std::string& url) {
  if (auto it = kept_.find(url); it != kept_.end()) return it->second;
  auto parsed = std::make_shared<ParsedUrl>();
  parsed->handle = curl_url();
  if (!parsed->handle) return nullptr;
  // The flags libcurl parses the text of CURLOPT_URL with (no CURLOPT_DEFAULT_PROTOCOL,
  // CURLOPT_PATH_AS_IS or CURLOPT_DISALLOW_USERNAME_IN_URL being set).
  if (curl_url_set(parsed->handle, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return nullptr;
  char* scheme = nullptr;
  if (curl_url_get(parsed->handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return nullptr;
  parsed->https = iequals(scheme, "https");
  parsed->web = parsed->https || iequals(scheme, "http");
  curl_free(scheme);
  if (kept_.size() >= kMaxKept) kept_.clear();
  kept_.emplace(url, parsed);
  return parsed;
}

}  // namespace kelp_net::detail
