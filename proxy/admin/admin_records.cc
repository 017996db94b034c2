#include "proxy/admin/admin_records.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <vector>

#include "config/rules_store.h"
#include "proxy/bridge/json_body.h"

namespace kelp_proxy::admin {

namespace bj = boost::json;
namespace conf = kelp_text::conf;
using kelp_config::dictionary::ListFormat;

namespace {

// Records read from JSON skip unknown members and may come as an array of their values.
conf::RecordOptions request_options() {
  conf::RecordOptions o;
  o.ignore_unknown = true;
  o.json_array = true;
  return o;
}

// A rules document given as JSON: the value whole, read as rules.yaml's JSON form (a document
// without an allowlist gets the built-in one); its refusal is placed at the member.
conf::Result<kelp_engine::RulesFile> rules_value(const conf::Value& v) {
  auto json = conf::read_json(v);
  if (!json) return kelp::make_unexpected(std::move(json.error()));
  auto rules = kelp_config::rules_from_json(*json);
  if (!rules) return kelp::make_unexpected(v.refuse(rules.error()));
  return std::move(*rules);
}

const conf::Field<DocReadRequest> kDocReadFields[] = {
    {"data", [](const conf::Value& v, DocReadRequest& r) { return conf::read_into(conf::read_text(v), r.data); }, true},
};

const conf::Field<TestRequest> kTestFields[] = {
    {"text", [](const conf::Value& v, TestRequest& r) { return conf::read_into(conf::read_text(v), r.text); }, true},
    {"rules", [](const conf::Value& v, TestRequest& r) { return conf::read_optional_into(v, r.rules, rules_value); }},
};

const conf::Field<VerifyRequest> kVerifyFields[] = {
    {"provider", [](const conf::Value& v, VerifyRequest& r) { return conf::read_into(conf::read_text(v), r.provider); }, true},
    {"api_key", [](const conf::Value& v, VerifyRequest& r) { return conf::read_into(conf::read_text(v), r.api_key); }, true},
    {"model", [](const conf::Value& v, VerifyRequest& r) { return conf::read_optional_into(v, r.model, conf::read_text); }},
};

const conf::Field<DictionaryImport> kDictionaryFields[] = {
    {"text", [](const conf::Value& v, DictionaryImport& r) { return conf::read_into(conf::read_text(v), r.text); }, true},
    {"format",
     [](const conf::Value& v, DictionaryImport& r) {
       return conf::read_into(kelp_config::dictionary::read_list_format(v), r.format);
     },
     true},
    {"type", [](const conf::Value& v, DictionaryImport& r) { return conf::read_into(conf::read_text(v), r.type); }, true},
    {"match_case", [](const conf::Value& v, DictionaryImport& r) { return conf::read_into(conf::read_bool(v), r.match_case); }},
    {"replace", [](const conf::Value& v, DictionaryImport& r) { return conf::read_into(conf::read_bool(v), r.replace); }},
};

}  // namespace

conf::Status read_record(const conf::Value& v, DocReadRequest& out) {
  return conf::read_record<DocReadRequest>(v, "struct DocReadRequest", kDocReadFields, out, request_options());
}
conf::Status read_record(const conf::Value& v, TestRequest& out) {
  // Read through a private record of the same two members, which the refusals name.
  return conf::read_record<TestRequest>(v, "struct Raw", kTestFields, out, request_options());
}
conf::Status read_record(const conf::Value& v, VerifyRequest& out) {
  return conf::read_record<VerifyRequest>(v, "struct VerifyRequest", kVerifyFields, out, request_options());
}
conf::Status read_record(const conf::Value& v, DictionaryImport& out) {
  return conf::read_record<DictionaryImport>(v, "struct DictionaryImport", kDictionaryFields, out, request_options());
}
conf::Status read_record(const conf::Value& v, RulesBody& out) {
  // Any value reaches the rules reader, which says what it wanted.
  return conf::read_into(rules_value(v), out.rules);
}
conf::Status read_record(const conf::Value& v, ActivityFilter& out) { return read_filter(v, out); }

namespace {

template <class R>
conf::Status read_root(const bj::value& value, R& out) {
  return conf::read_json_root(value, [&](const conf::Value& root) { return read_record(root, out); },
                              conf::Wording::json);
}

}  // namespace

template <class R>
kelp::expected<R, std::string> from_ipc(const bj::value& v) {
  R out{};
  if (auto s = read_root(v, out); !s) return kelp::make_unexpected(s.error().message());
  return out;
}

namespace {

constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kTooMany = ", expected fewer elements in array";

std::string at(TextPosition p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

}  // namespace

template <class R>
kelp::expected<R, HttpResponse> from_body(std::string_view body) {
  auto parsed = conf::parse_json_text(body);
  if (!parsed) {
    // A repeated member is a fault of the data, not of the JSON text.
    const int status = parsed.error().starts_with("duplicate field `") ? 422 : 400;
    return kelp::make_unexpected(json_body::rejection(
        status, std::string(status == 422 ? kShapePrefix : kSyntaxPrefix) + parsed.error()));
  }
  R out{};
  auto s = read_root(*parsed, out);
  if (s) return out;
  const conf::Refusal& r = s.error();
  // A container of the wrong type is refused on sight, at its opening bracket; anything else
  // once it was read whole.
  const bool on_sight = r.message().starts_with("invalid type: sequence,") || r.message().starts_with("invalid type: map,");
  const TextPosition where = refusal_position(body, r.location(), on_sight ? Reached::start : Reached::end);
  // More values than the record has members: the body holds more than the record reads.
  if (r.message().ends_with(kTooMany))
    return kelp::make_unexpected(json_body::rejection(400, std::string(kSyntaxPrefix) + "trailing characters" + at(where)));
  std::string text(kShapePrefix);
  if (!r.location().empty()) text += r.location() + ": ";
  text += r.message() + at(where);
  return kelp::make_unexpected(json_body::rejection(422, std::move(text)));
}

template kelp::expected<DocReadRequest, std::string> from_ipc(const bj::value&);
template kelp::expected<TestRequest, std::string> from_ipc(const bj::value&);
template kelp::expected<VerifyRequest, std::string> from_ipc(const bj::value&);
template kelp::expected<DictionaryImport, std::string> from_ipc(const bj::value&);
template kelp::expected<RulesBody, std::string> from_ipc(const bj::value&);
template kelp::expected<ActivityFilter, std::string> from_ipc(const bj::value&);
template kelp::expected<DocReadRequest, HttpResponse> from_body(std::string_view);
template kelp::expected<TestRequest, HttpResponse> from_body(std::string_view);
template kelp::expected<VerifyRequest, HttpResponse> from_body(std::string_view);
template kelp::expected<DictionaryImport, HttpResponse> from_body(std::string_view);
template kelp::expected<RulesBody, HttpResponse> from_body(std::string_view);
template kelp::expected<ActivityFilter, HttpResponse> from_body(std::string_view);

kelp::expected<ImportQuery, std::string> import_query(std::string_view query) {
  // The same pair reading as the activity filter's; ImportQuery has one member.
  ImportQuery q;
  bool seen = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != "replace") continue;
    if (seen) return kelp::make_unexpected(std::string("duplicate field `replace`"));
    seen = true;
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (value == "true") {
      q.replace = true;
    } else if (value == "false") {
      q.replace = false;
    } else {
      return kelp::make_unexpected(std::string("replace: provided string was not `true` or `false`"));
    }
  }
  return q;
}

kelp::expected<ActivityFilter, std::string> activity_query(std::string_view query) { return filter_from_query(query); }

HttpResponse query_rejection(const std::string& text) {
  return json_body::rejection(400, "Failed to deserialize query string: " + text);
}

namespace {

// Walks a JSON text and stops at the event where a reader refusing at a place would have stopped:
// the end of the value at that place.
struct Locator {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Frame {
    bool array = false;
    std::size_t index = 0;  // the next item's place (arrays)
    std::string key;        // the member being read (objects)
  };

  std::string_view target;
  Reached reached = Reached::end;
  std::vector<Frame> frames;
  std::string key_buf;

  // How far past the stopping point's reported offset its last byte lies.
  enum class Stop { none, token_end, number, literal_null, literal_true, literal_false, closing, opening };
  Stop stop = Stop::none;

  std::string path(std::size_t depth) const {
    std::string p;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& f = frames[i];
      if (f.array) {
        p += "[" + std::to_string(f.index) + "]";
      } else {
        if (!p.empty()) p += ".";
        p += f.key;
      }
    }
    return p;
  }
  // A value just ended at the current depth.
  bool ended(Stop how, bj::error_code& ec) {
    const bool hit = path(frames.size()) == target;
    if (!frames.empty() && frames.back().array) ++frames.back().index;
    if (!hit) return true;
    stop = how;
    ec = bj::error::test_failure;
    return false;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  // A container begins at the current depth.
  bool began(bj::error_code& ec) {
    if (reached != Reached::start || path(frames.size()) != target) return true;
    stop = Stop::opening;
    ec = bj::error::test_failure;
    return false;
  }

  bool on_object_begin(bj::error_code& ec) {
    if (!began(ec)) return false;
    frames.push_back({});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code& ec) {
    frames.pop_back();
    return ended(Stop::closing, ec);
  }
  bool on_array_begin(bj::error_code& ec) {
    if (!began(ec)) return false;
    Frame f;
    f.array = true;
    frames.push_back(std::move(f));
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code& ec) {
    frames.pop_back();
    return ended(Stop::closing, ec);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_buf.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_buf.append(s.data(), s.size());
    frames.back().key = std::move(key_buf);
    key_buf.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code& ec) { return ended(Stop::token_end, ec); }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code& ec) { return ended(Stop::number, ec); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code& ec) { return ended(Stop::number, ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return ended(Stop::number, ec); }
  bool on_bool(bool b, bj::error_code& ec) { return ended(b ? Stop::literal_true : Stop::literal_false, ec); }
  bool on_null(bj::error_code& ec) { return ended(Stop::literal_null, ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

TextPosition refusal_position(std::string_view body, std::string_view location, Reached reached) {
  bj::parse_options options;
  options.max_depth = 128;
  bj::basic_parser<Locator> parser(options);
  parser.handler().target = location;
  parser.handler().reached = reached;
  bj::error_code ec;
  const std::size_t n = parser.write_some(false, body.data(), body.size(), ec);
  // The offset the parser reports differs by event: at the closing quote or bracket it has not
  // counted that byte yet, after a number it has counted the last digit, and at a literal it
  // still stands on its first letter.
  std::size_t last = body.empty() ? 0 : body.size() - 1;
  switch (parser.handler().stop) {
    case Locator::Stop::none: break;
    case Locator::Stop::token_end:
    case Locator::Stop::closing:
    case Locator::Stop::opening: last = n; break;
    case Locator::Stop::number: last = n == 0 ? 0 : n - 1; break;
    case Locator::Stop::literal_null:
    case Locator::Stop::literal_true: last = n + 3; break;
    case Locator::Stop::literal_false: last = n + 4; break;
  }
  if (!body.empty() && last >= body.size()) last = body.size() - 1;
  TextPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = body.empty() ? 0 : last - line_start + 1;
  return p;
}

}  // namespace kelp_proxy::admin
