#pragma once
// An HTTP/2 client with prior knowledge (cleartext h2, no upgrade) for the gateway's tests, on
// libcurl's easy interface: one blocking request at a time.
#include <curl/curl.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kelp_proxy::test_support {

struct H2Answer {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_2_0 when HTTP/2 was spoken
  std::string body;
  CURLcode result = CURLE_OK;
};

// `stop_after`: the body bytes after which the client hangs up (0: never).
inline H2Answer h2_request(const std::string& url, const std::string& method, const std::string& body,
                           std::vector<std::string> headers, std::size_t stop_after = 0) {
  H2Answer a;
  CURL* e = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  struct Sink {
    H2Answer* a;
    std::size_t stop_after;
  } sink{&a, stop_after};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
    auto* k = static_cast<Sink*>(u);
    k->a->body.append(p, s * n);
    if (k->stop_after && k->a->body.size() >= k->stop_after) return 0;
    return s * n;
  });
  a.result = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &a.version);
  curl_slist_free_all(list);
  curl_easy_cleanup(e);
  return a;
}

}  // namespace kelp_proxy::test_support
