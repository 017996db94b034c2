#include "web/records.h"

#include <boost/json.hpp>
#include <span>

#include "text/base64.h"
#include "text/conf_reader.h"
#include "text/json.h"

namespace kelp_web {
namespace {

namespace bj = boost::json;
namespace conf = kelp_text::conf;

// Inbound records: a parsed JSON value read into the record with unknown members skipped.
template <class R>
kelp::expected<R, std::string> read_value(const bj::value& value, std::string_view name,
                                          std::span<const conf::Field<R>> fields) {
  R out{};
  conf::Status s = conf::read_json_root(
      value,
      [&](const conf::Value& root) {
        return conf::read_record<R>(root, name, fields, out, conf::RecordOptions{.ignore_unknown = true});
      },
      conf::Wording::json);
  if (!s) return kelp::make_unexpected(s.error().text());
  return out;
}

// The same from JSON text, whose repeated members are refused.
template <class R>
kelp::expected<R, std::string> decode(std::string_view json, std::string_view name,
                                      std::span<const conf::Field<R>> fields) {
  auto value = conf::parse_json_text(json);
  if (!value) return kelp::make_unexpected(std::move(value.error()));
  return read_value<R>(*value, name, fields);
}

template <auto Member, class R>
conf::Status text(const conf::Value& v, R& r) {
  return conf::read_into(conf::read_text(v), r.*Member);
}
template <auto Member, class R>
conf::Status optional_text(const conf::Value& v, R& r) {
  return conf::read_into(conf::read_optional_text(v), r.*Member);
}
template <auto Member, class R, class T, conf::Result<T> (*Read)(const conf::Value&)>
conf::Status optional_number(const conf::Value& v, R& r) {
  if (v.null_form()) {
    (r.*Member).reset();
    return {};
  }
  return conf::read_into(Read(v), r.*Member);
}

kelp::expected<std::string, std::string> base64_bytes(const std::optional<std::string>& text) {
  if (!text) return std::string();
  return kelp_text::base64::decode(*text);
}

void put_optional(bj::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.emplace(key, *v);
}

}  // namespace

namespace decide {

using R = WebRequest;
const conf::Field<R> kWebRequestFields[] = {
    {"site", text<&R::site, R>, true},
    {"method", text<&R::method, R>, true},
    {"path", text<&R::path, R>, true},
    {"body", optional_text<&R::body, R>},
    {"draft", optional_text<&R::draft, R>},
    {"kelp_files", [](const conf::Value& v, R& r) { return conf::read_into(conf::read_u64(v), r.kelp_files); }},
};

kelp::expected<std::string, std::string> WebRequest::body_bytes() const { return base64_bytes(body); }

std::string_view action_text(Action a) {
  switch (a) {
    case Action::Pass: return "pass";
    case Action::Rewrite: return "rewrite";
    case Action::Block: return "block";
  }
  return "pass";
}

Decision Decision::block(std::string message) {
  Decision d;
  d.action = Action::Block;
  d.message = std::move(message);
  return d;
}

kelp::expected<WebRequest, std::string> decode_web_request(std::string_view json) {
  return decode<R>(json, "struct WebRequest", kWebRequestFields);
}

kelp::expected<WebRequest, std::string> read_web_request(const boost::json::value& json) {
  return read_value<R>(json, "struct WebRequest", kWebRequestFields);
}

std::string encode(const Decision& d) {
  bj::object o;
  o.emplace("action", action_text(d.action));
  put_optional(o, "body", d.body);
  put_optional(o, "ticket", d.ticket);
  put_optional(o, "message", d.message);
  o.emplace("redacted", d.redacted);
  return kelp_text::json::write(o);
}

}  // namespace decide

namespace session {

using R = WebChunk;
const conf::Field<R> kWebChunkFields[] = {
    {"ticket", text<&R::ticket, R>, true},
    {"chunk", optional_text<&R::chunk, R>},
    {"done", [](const conf::Value& v, R& r) { return conf::read_into(conf::read_bool(v), r.done); }},
    {"status", optional_number<&R::status, R, std::uint16_t, conf::read_u16>},
    {"content_type", optional_text<&R::content_type, R>},
    {"error", optional_text<&R::error, R>},
};

kelp::expected<std::string, std::string> WebChunk::bytes() const { return base64_bytes(chunk); }

kelp::expected<WebChunk, std::string> decode_web_chunk(std::string_view json) {
  return decode<R>(json, "struct WebChunk", kWebChunkFields);
}

kelp::expected<WebChunk, std::string> read_web_chunk(const boost::json::value& json) {
  return read_value<R>(json, "struct WebChunk", kWebChunkFields);
}

}  // namespace session

namespace documents {

using R = DocRequest;
const conf::Field<R> kDocRequestFields[] = {
    {"site", text<&R::site, R>, true},
    {"page", text<&R::page, R>},
    {"draft", optional_text<&R::draft, R>},
    {"name", text<&R::name, R>, true},
    {"size", optional_number<&R::size, R, std::uint64_t, conf::read_u64>},
    {"data", optional_text<&R::data, R>},
};

std::string_view doc_action_text(DocAction a) {
  switch (a) {
    case DocAction::Replace: return "replace";
    case DocAction::Pass: return "pass";
    case DocAction::Block: return "block";
  }
  return "pass";
}

kelp::expected<DocRequest, std::string> decode_doc_request(std::string_view json) {
  return decode<R>(json, "struct DocRequest", kDocRequestFields);
}

kelp::expected<DocRequest, std::string> read_doc_request(const boost::json::value& json) {
  return read_value<R>(json, "struct DocRequest", kDocRequestFields);
}

// Written straight into one buffer sized for it: a replacement text can be tens of MB, and a
// JSON object of it would hold one more copy, and a growing answer two while it moves.
std::string encode(const DocDecision& d) {
  const std::optional<std::string>* members[] = {&d.name, &d.mime, &d.text, &d.message};
  std::size_t size = 96;
  for (const auto* m : members)
    if (*m) size += (*m)->size() + (*m)->size() / 8 + 16;
  std::string out;
  out.reserve(size);
  out += R"({"action":")";
  out += doc_action_text(d.action);
  out += '"';
  const std::string_view keys[] = {"name", "mime", "text", "message"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (!*members[i]) continue;
    out += ",\"";
    out += keys[i];
    out += "\":";
    kelp_text::json::write_string(**members[i], out);
  }
  out += R"(,"redacted":)";
  out += std::to_string(d.redacted);
  out += R"(,"pages":)";
  out += std::to_string(d.pages);
  out += '}';
  return out;
}

}  // namespace documents

namespace page_data {

using R = PageData;
const conf::Field<R> kPageDataFields[] = {
    {"site", text<&R::site, R>, true},
    {"conversation", text<&R::conversation, R>, true},
    {"text", text<&R::text, R>, true},
};

kelp::expected<PageData, std::string> decode_page_data(std::string_view json) {
  return decode<R>(json, "struct PageData", kPageDataFields);
}

kelp::expected<PageData, std::string> read_page_data(const boost::json::value& json) {
  return read_value<R>(json, "struct PageData", kPageDataFields);
}

std::string encode(const PageDataResult& r) {
  bj::object o;
  o.emplace("text", r.text);
  o.emplace("restored", r.restored);
  return kelp_text::json::write(o);
}

}  // namespace page_data
}  // namespace kelp_web
