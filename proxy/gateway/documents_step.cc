#include "proxy/gateway/documents_step.h"

#include <boost/json/value.hpp>

#include "adapters/documents.h"
#include "proxy/core/core.h"
#include "proxy/core/docs_service.h"

namespace kelp_proxy::handler {

namespace bj = boost::json;
using kelp_docs::DocError;
using kelp_docs::ReadResult;

boost::asio::awaitable<DocumentsRead> read_documents(Core& core, const kelp_config::Documents& settings,
                                                     const kelp_adapters::Adapter& adapter, bj::value& body) {
  DocumentsRead out;
  std::vector<kelp_adapters::InlineDocument> documents = kelp_adapters::inline_documents(adapter, body);
  if (documents.empty()) co_return out;

  // Paths and file names stay here; the conversion takes the bytes.
  std::vector<std::string> paths;
  std::vector<std::optional<std::string>> names;
  for (kelp_adapters::InlineDocument& d : documents) {
    paths.push_back(d.path);
    names.push_back(d.name);
  }

  std::vector<ReadResult> results;
  std::optional<DocError> for_all;
  if (!settings.type_enabled("pdf", true)) {
    for_all = DocError::type_disabled("PDF");
  } else if (!core.docs) {
    for_all = DocError::unreadable("document reading is not set up");
  } else if (auto reader = core.docs->reader(); !reader) {
    for_all = std::move(reader.error());
  }
  if (for_all) {
    results.assign(paths.size(), kelp::make_unexpected(*for_all));
  } else {
    results = co_await core.docs->convert_parts(std::move(documents), docs::limits(settings));
  }

  for (std::size_t i = 0; i < paths.size() && i < results.size(); ++i) {
    const ReadResult& r = results[i];
    if (!r) {
      if (!out.error) out.error = r.error().message();
      continue;
    }
    // Pages the engine could not load were never checked: such a document is handled as one that
    // could not be read, never sent on as if its whole text had been redacted.
    if (const std::uint32_t unread = (*r)->unreadable_pages; unread > 0) {
      if (!out.error) {
        out.error = DocError::unreadable(std::to_string(unread) + " of its " + std::to_string((*r)->pages) +
                                         " pages could not be loaded")
                        .message();
      }
      continue;
    }
    boost::system::error_code ec;
    bj::value* at = body.find_pointer(paths[i], ec);
    if (at == nullptr) continue;
    std::optional<std::string_view> name;
    if (names[i]) name = *names[i];
    adapter.replace_document(*at, (*r)->markdown, name);
    ++out.documents;
    out.pages += (*r)->pages;
  }
  co_return out;
}

}  // namespace kelp_proxy::handler
