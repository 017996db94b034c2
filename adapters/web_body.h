#pragma once
// What the chat web-app adapters give back for a body: the new bytes and what was done to them.
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/kind.h"
#include "engine/report.h"
#include "platform/expected.h"

namespace boost::json {
class value;
}

namespace kelp_engine {
class Engine;
class KeyPolicy;
}  // namespace kelp_engine

namespace kelp_adapters {

struct RewrittenBody {
  std::string body;
  kelp_engine::Report report;
};

// A chat list with its names restored, and how many placeholders were put back.
struct RestoredList {
  std::string body;
  std::size_t restored = 0;
};

// A JSON body redacted in place under `policy`; on failure the display text of the engine's
// error, and the body must be taken as not redacted.
kelp::expected<kelp_engine::Report, std::string> redact_json_in_place(const kelp_engine::Engine& engine,
                                                                      const kelp_engine::ScopeId& scope,
                                                                      boost::json::value& body,
                                                                      const kelp_engine::KeyPolicy& policy);

// A JSON body with its placeholders put back under `policy` and written compact (members in the
// order read), also when nothing changed; bytes that are not JSON come back as they are, with an
// empty report.
RewrittenBody restore_json_body(const kelp_engine::Engine& engine, const kelp_engine::ScopeId& scope,
                                std::string_view bytes, const kelp_engine::KeyPolicy& policy);

}  // namespace kelp_adapters
