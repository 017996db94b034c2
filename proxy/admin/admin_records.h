#pragma once
// The requests of the administration service, each with one reader used on every road: a JSON
// value (an IPC argument), a JSON body of the admin API, or a query string. A record that does
// not read never reaches its operation. The refusal texts differ only in what surrounds the
// message: the IPC road gives the message alone; a body gives the member's path, the message and
// where in the body reading stopped; a query gives the parameter's name and the message.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/dictionary_import.h"
#include "engine/rules_file.h"
#include "platform/expected.h"
#include "proxy/core/activity_filter.h"
#include "proxy/http/http_message.h"
#include "text/conf_reader.h"

namespace kelp_proxy::admin {

// The file of the document test read: a data URL or bare base64.
struct DocReadRequest {
  std::string data;
};

// A rules test: the text, and rules to test with instead of those in force.
struct TestRequest {
  std::string text;
  std::optional<kelp_engine::RulesFile> rules;
};

struct VerifyRequest {
  std::string provider;
  std::string api_key;
  std::optional<std::string> model;
};

struct DictionaryImport {
  std::string text;
  kelp_config::dictionary::ListFormat format = kelp_config::dictionary::ListFormat::text;
  std::string type;
  bool match_case = false;
  bool replace = false;
};

// The whole body of a rules replacement.
struct RulesBody {
  kelp_engine::RulesFile rules;
};

struct ImportQuery {
  bool replace = false;
};

// The record readers, for the roads below.
kelp_text::conf::Status read_record(const kelp_text::conf::Value& v, DocReadRequest& out);
kelp_text::conf::Status read_record(const kelp_text::conf::Value& v, TestRequest& out);
kelp_text::conf::Status read_record(const kelp_text::conf::Value& v, VerifyRequest& out);
kelp_text::conf::Status read_record(const kelp_text::conf::Value& v, DictionaryImport& out);
kelp_text::conf::Status read_record(const kelp_text::conf::Value& v, RulesBody& out);
kelp_text::conf::Status read_record(const kelp_text::conf::Value& v, ActivityFilter& out);

// An IPC argument: the message alone.
template <class R>
kelp::expected<R, std::string> from_ipc(const boost::json::value& v);

// A JSON body, or the admin API's plain-text answer refusing it: 400 for text that is not JSON
// (and for an array form with more elements than the record has), 422 "Failed to deserialize the
// JSON body into the target type: {path}: {message} at line {} column {}" for one that does not
// fit the record.
template <class R>
kelp::expected<R, HttpResponse> from_body(std::string_view body);

// A query string ("replace=true"): "{name}: {message}" or the message alone.
kelp::expected<ImportQuery, std::string> import_query(std::string_view query);
kelp::expected<ActivityFilter, std::string> activity_query(std::string_view query);
// The admin API's answer to a query that did not read: 400 "Failed to deserialize query string: {}".
HttpResponse query_rejection(const std::string& text);

// Line and column (both from 1) of the last byte of `body` that a reader reaches before it refuses
// at `location` ("" for the record as a whole, "rules.regex[0]"): the end of the value there, or
// its first byte for a value refused on sight (an array or object where another type belongs).
// The end of the body when the place cannot be found.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
enum class Reached { start, end };
TextPosition refusal_position(std::string_view body, std::string_view location, Reached reached = Reached::end);

}  // namespace kelp_proxy::admin
