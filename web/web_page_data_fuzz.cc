// Page text restoration over any text, with a vault whose values hold every character that must
// not be written into a page: nothing crashes, and no such value ever appears in the page more
// often than the text itself held it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/page_data.h"
#include "web/test_host.h"

namespace {

const std::vector<std::string> kForbidden = {"zqzq\"", "zqzq<", "zqzq\\", "zqzq\t", "zqzq\n",
                                             "zqzq\x01", "zqzq\x7f", "zqzq\xc2\x85", "zqzq\xc2\x9f"};

kelp_web::testing::TestHost& page_host() {
  static std::unique_ptr<kelp_web::testing::TestHost> host = [] {
    auto h = kelp_web::testing::TestHost::in_memory();
    const kelp_engine::ScopeId scope = h->scopes().conversation_scope("fuzz");
    for (const char* kind : {"EMAIL", "PERSON", "BAD"}) {
      auto k = kelp_engine::EntityKind::make(kind).value();
      for (const std::string& v : kForbidden) (void)h->vault->get_or_create(scope, k, v);
      (void)h->vault->get_or_create(scope, k, "GOOD&'>");
    }
    return h;
  }();
  return *host;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kelp_web::testing::TestHost& host = page_host();
  host.recorded.clear();
  const auto r = kelp_web::page_data::restore(host, {"claude.ai", "fuzz", text});
  for (const std::string& v : kForbidden)
    if (count(r.text, v) > count(text, v)) std::abort();
  if ((r.restored > 0) != !host.recorded.empty()) std::abort();
  return 0;
}
