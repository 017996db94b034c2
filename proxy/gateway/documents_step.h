#pragma once
// Documents attached inline to a provider request (base64 PDFs) are read as text on this machine
// and put in their place, so that what they say is scanned and redacted like the rest of the
// request.
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "adapters/adapter.h"
#include "config/settings.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::handler {

struct DocumentsRead {
  std::uint64_t documents = 0;       // read and put back into the body
  std::uint64_t pages = 0;           // their pages
  std::optional<std::string> error;  // the first failure's text, in document order
};

// Finds the adapter's inline documents in `body` and replaces each one that reads by its text.
// A document whose type is turned off, or which cannot be read, is left as it was and gives
// its error; conversions run on the core's blocking pool.
boost::asio::awaitable<DocumentsRead> read_documents(Core& core, const kelp_config::Documents& settings,
                                                     const kelp_adapters::Adapter& adapter, boost::json::value& body);

}  // namespace kelp_proxy::handler
