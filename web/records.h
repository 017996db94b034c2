#pragma once
// The JSON records the browser side exchanges with the chat-website protection. The four inbound
// records are read alike: members in any order, unknown members ignored, a missing required
// member, a repeated member or one of the wrong type refused, null allowed only where a member may
// be absent and has no default, counts unsigned within their width. Base64 members are kept as
// text here and decoded strictly where they are used. The two answers are written as compact JSON
// in a fixed member order, leaving out what is absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace boost::json {
class value;
}

namespace kelp_web::decide {

// One outgoing request of a chat website, as the extension saw it before sending.
struct WebRequest {
  std::string site;    // the site's domain, compared byte for byte
  std::string method;  // any letter case
  std::string path;    // with or without a query
  std::optional<std::string> body{};  // base64; none: an empty body
  std::optional<std::string> draft{};
  std::uint64_t kelp_files = 0;  // attached files the extension already had checked

  // The body's bytes (empty without one), or the base64 error.
  [[nodiscard]] kelp::expected<std::string, std::string> body_bytes() const;
  friend bool operator==(const WebRequest&, const WebRequest&) = default;
};

enum class Action : std::uint8_t { Pass, Rewrite, Block };
// "pass", "rewrite", "block".
std::string_view action_text(Action a);

struct Decision {
  Action action = Action::Pass;
  std::optional<std::string> body{};  // base64, exactly with Rewrite
  std::optional<std::string> ticket{};
  std::optional<std::string> message{};  // with Block
  std::uint64_t redacted = 0;

  // A refusal: the message, nothing else.
  static Decision block(std::string message);
  friend bool operator==(const Decision&, const Decision&) = default;
};

[[nodiscard]] kelp::expected<WebRequest, std::string> decode_web_request(std::string_view json);
// The same from a JSON value already parsed (with repeated members refused there).
[[nodiscard]] kelp::expected<WebRequest, std::string> read_web_request(const boost::json::value& json);
std::string encode(const Decision& d);

}  // namespace kelp_web::decide

namespace kelp_web::session {

// One piece of a site's reply, passed on under its session's ticket.
struct WebChunk {
  std::string ticket;
  std::optional<std::string> chunk{};  // base64; none: no bytes
  bool done = false;
  std::optional<std::uint16_t> status{};
  std::optional<std::string> content_type{};
  std::optional<std::string> error{};

  // The chunk's bytes (empty without one), or the base64 error.
  [[nodiscard]] kelp::expected<std::string, std::string> bytes() const;
  friend bool operator==(const WebChunk&, const WebChunk&) = default;
};

[[nodiscard]] kelp::expected<WebChunk, std::string> decode_web_chunk(std::string_view json);
// The same from a JSON value already parsed (with repeated members refused there).
[[nodiscard]] kelp::expected<WebChunk, std::string> read_web_chunk(const boost::json::value& json);

}  // namespace kelp_web::session

namespace kelp_web::documents {

// A document attached on a chat site (or uploaded by a desktop app), to be checked before it goes.
struct DocRequest {
  std::string site;
  std::string page;  // the page it was attached on; empty when not given
  std::optional<std::string> draft{};
  std::string name;
  std::optional<std::uint64_t> size{};  // as the browser reported it
  std::optional<std::string> data{};    // base64
  friend bool operator==(const DocRequest&, const DocRequest&) = default;
};

enum class DocAction : std::uint8_t { Replace, Pass, Block };
std::string_view doc_action_text(DocAction a);

struct DocDecision {
  DocAction action = DocAction::Pass;
  std::optional<std::string> name{};
  std::optional<std::string> mime{};
  std::optional<std::string> text{};
  std::optional<std::string> message{};
  std::uint64_t redacted = 0;
  std::uint32_t pages = 0;
  friend bool operator==(const DocDecision&, const DocDecision&) = default;
};

[[nodiscard]] kelp::expected<DocRequest, std::string> decode_doc_request(std::string_view json);
// The same from a JSON value already parsed (with repeated members refused there).
[[nodiscard]] kelp::expected<DocRequest, std::string> read_doc_request(const boost::json::value& json);
std::string encode(const DocDecision& d);

}  // namespace kelp_web::documents

namespace kelp_web::page_data {

// Text of a chat page whose placeholders are to be shown as the real values.
struct PageData {
  std::string site;
  std::string conversation;
  std::string text;
  friend bool operator==(const PageData&, const PageData&) = default;
};

struct PageDataResult {
  std::string text;
  std::uint64_t restored = 0;
  bool applied = false;  // the page qualified and was restored; not written
};

[[nodiscard]] kelp::expected<PageData, std::string> decode_page_data(std::string_view json);
// The same from a JSON value already parsed (with repeated members refused there).
[[nodiscard]] kelp::expected<PageData, std::string> read_page_data(const boost::json::value& json);
// {"text": ..., "restored": ...}
std::string encode(const PageDataResult& r);

}  // namespace kelp_web::page_data
