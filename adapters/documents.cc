#include "adapters/documents.h"

#include <boost/json.hpp>
#include <charconv>

#include "adapters/adapter.h"

namespace kelp_adapters {

namespace bj = boost::json;

namespace {

void escape_pointer_token(std::string_view name, std::string& out) {
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
}

void walk(const Adapter& adapter, const bj::value& v, std::string& pointer, std::vector<InlineDocument>& out) {
  if (const bj::array* a = v.if_array()) {
    const std::size_t len = pointer.size();
    for (std::size_t i = 0; i < a->size(); ++i) {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
      pointer.push_back('/');
      pointer.append(buf, end);
      walk(adapter, (*a)[i], pointer, out);
      pointer.resize(len);
    }
  } else if (const bj::object* o = v.if_object()) {
    if (auto doc = adapter.inline_document(*o)) {
      InlineDocument d;
      d.path = pointer;
      d.bytes = decode_base64(doc->data);
      if (doc->name) d.name = std::string(*doc->name);
      out.push_back(std::move(d));
      return;
    }
    const std::size_t len = pointer.size();
    for (const auto& kv : *o) {
      pointer.push_back('/');
      escape_pointer_token(std::string_view(kv.key()), pointer);
      walk(adapter, kv.value(), pointer, out);
      pointer.resize(len);
    }
  }
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<InlineDocument> inline_documents(const Adapter& adapter, const bj::value& body) {
  std::vector<InlineDocument> out;
  std::string pointer;
  walk(adapter, body, pointer, out);
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string_view payload = text;
  if (text.size() >= 5 && text.substr(0, 5) == "data:") {
    const std::size_t at = text.find(";base64,", 5);
    if (at == std::string_view::npos) return std::nullopt;
    payload = text.substr(at + 8);
  }
  std::string clean;
  clean.reserve(payload.size());
  for (char c : payload) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    clean.push_back(c);
  }
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  if (clean.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(clean.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    const int s = sextet(c);
    if (s < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over past the last whole byte must be zero: only the canonical form is accepted.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string document_text(std::string_view markdown, std::optional<std::string_view> name) {
  std::string out;
  out.reserve(markdown.size() + 40);
  if (name) {
    out += "<document name=\"";
    for (char c : *name) out.push_back(c == '"' ? '\'' : c);
    out += "\">\n";
  } else {
    out += "<document>\n";
  }
  out += markdown;
  out += "\n</document>";
  return out;
}

}  // namespace kelp_adapters
