#pragma once
// Documents sent inline (base64 inside the JSON body), found so that they can be read as text on
// this machine and scanned like the rest of the request.
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp_adapters {

class Adapter;

struct InlineDocument {
  std::string path;                  // JSON Pointer of the object holding it ("" is the body)
  std::optional<std::string> bytes;  // the decoded file; none when the base64 is broken
  std::optional<std::string> name;   // the file name the request gives

  friend bool operator==(const InlineDocument&, const InlineDocument&) = default;
};

// Every object the adapter calls a document, depth first (arrays by index, objects in member
// order); a document is not looked into.
std::vector<InlineDocument> inline_documents(const Adapter& adapter, const boost::json::value& body);

// Bare base64 or a data URL with ";base64,": standard alphabet, padding optional, white space
// (tab, LF, FF, CR, space) ignored, only the canonical encoding accepted.
std::optional<std::string> decode_base64(std::string_view text);

// What the OpenAI-shaped adapters put in a read document's place.
std::string document_text(std::string_view markdown, std::optional<std::string_view> name);

}  // namespace kelp_adapters
