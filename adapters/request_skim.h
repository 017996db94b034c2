#pragma once
// What the request road needs to know of a request body before redacting it (its model, the
// parts that cannot be inspected, what names its conversation, whether it carries documents),
// read in one pass over its bytes with nothing of the body kept but those few small members, or
// from a parsed document; every reading gives the same answers.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_engine {
class JsonTape;
}

namespace kelp_adapters {

class Adapter;

struct RequestFacts {
  std::optional<std::string> model;                 // Adapter::model
  std::uint64_t unsupported_parts = 0;              // Adapter::unsupported_parts
  std::optional<std::string> previous_response_id;  // Adapter::previous_response_id
  std::optional<std::string> prompt_cache_key;      // the top-level "prompt_cache_key" when a string
  std::optional<std::string> conversation_hint;     // Adapter::conversation_hint, when asked for
  bool documents = false;                           // whether inline_documents finds any

  friend bool operator==(const RequestFacts&, const RequestFacts&) = default;
};

// The facts read from a parsed body; the hint only when `hint` (it can be as long as the body).
RequestFacts request_facts(const Adapter& adapter, const boost::json::value& body, bool hint);

enum class SkimFailure : std::uint8_t {
  invalid,  // not JSON text the parser accepts: the parser refuses it too, whatever else it holds
  // JSON text whose facts a pass cannot be sure of: an object that names a member twice (the
  // parser keeps the last), or one with more members than a pass keeps. Read it as a document.
  unsure,
};

// The same facts from the body's bytes, accepting exactly what kelp_text::json::parse accepts.
// Read through the engine's quick reader (JsonTape) where it is sure of the body, else as
// skim_request_by_events reads it.
kelp::expected<RequestFacts, SkimFailure> skim_request(const Adapter& adapter, std::string_view body, bool hint);
// The same, reading the body into `tape`, which the caller keeps: where it read the body whole
// (tape.holds(body)), the body pass can walk it rather than read the body again.
kelp::expected<RequestFacts, SkimFailure> skim_request(const Adapter& adapter, std::string_view body, bool hint,
                                                       kelp_engine::JsonTape& tape);
// The same through the parser's own events, every string decoded: slower, but sure of every body
// the parser is (the tape leaves a few to it, such as a malformed escaped surrogate).
kelp::expected<RequestFacts, SkimFailure> skim_request_by_events(const Adapter& adapter, std::string_view body,
                                                                 bool hint);

}  // namespace kelp_adapters
