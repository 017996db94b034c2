#include "proxy/core/activity_filter.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <type_traits>

#include "text/conf_reader.h"
#include "text/quote.h"

namespace kelp_proxy {

namespace conf = kelp_text::conf;

std::uint32_t ActivityFilter::effective_limit() const {
  return std::min(limit.value_or(kDefaultActivityLimit), kMaxActivityLimit);
}

namespace {

conf::Result<std::string> read_provider(const conf::Value& v) { return conf::read_text(v); }

conf::Result<Outcome> read_outcome(const conf::Value& v) {
  auto i = conf::read_variant(v, outcome_texts());
  if (!i) return kelp::make_unexpected(std::move(i.error()));
  return static_cast<Outcome>(*i);
}

conf::Result<std::int64_t> read_i64(const conf::Value& v) {
  if (v.kind() != conf::Kind::integer) return kelp::make_unexpected(v.invalid_type("i64"));
  if (auto n = v.signed_value()) return *n;
  return kelp::make_unexpected(v.invalid_value("i64"));
}

const conf::Field<ActivityFilter> kFields[] = {
    {"provider", [](const conf::Value& v, ActivityFilter& f) { return conf::read_optional_into(v, f.provider, read_provider); }},
    {"outcome", [](const conf::Value& v, ActivityFilter& f) { return conf::read_optional_into(v, f.outcome, read_outcome); }},
    {"since_ms", [](const conf::Value& v, ActivityFilter& f) { return conf::read_optional_into(v, f.since_ms, read_i64); }},
    {"limit", [](const conf::Value& v, ActivityFilter& f) { return conf::read_optional_into(v, f.limit, conf::read_u32); }},
    {"offset", [](const conf::Value& v, ActivityFilter& f) { return conf::read_optional_into(v, f.offset, conf::read_u32); }},
};


// A decimal integer as the query road reads it: an optional sign ("+" always, "-" for signed
// types), then digits only. The refusal names the parameter and says why, in the words clients of
// the admin API already know.
template <class T>
kelp::expected<T, std::string> decimal(std::string_view name, std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return kelp::make_unexpected(std::string(name) + ": " + std::string(why));
  };
  if (text.empty()) return refuse("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return refuse("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
  }
  T n{};
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  const auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return refuse(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return refuse("invalid digit found in string");
  return n;
}

}  // namespace

namespace {

std::string decode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string form_decode(std::string_view s) { return decode(s, true); }

std::string percent_decode(std::string_view s) { return decode(s, false); }

conf::Status read_filter(const conf::Value& v, ActivityFilter& out) {
  conf::RecordOptions options;
  options.ignore_unknown = true;
  options.json_array = true;
  return conf::read_record<ActivityFilter>(v, "struct ActivityFilter", kFields, out, options);
}

kelp::expected<ActivityFilter, std::string> filter_from_json(const boost::json::value& value) {
  return conf::read_json_value<ActivityFilter>(value, read_filter);
}

kelp::expected<ActivityFilter, std::string> filter_from_json_text(std::string_view text) {
  auto value = conf::parse_json_text(text);
  if (!value) return kelp::make_unexpected(std::move(value.error()));
  return filter_from_json(*value);
}

kelp::expected<ActivityFilter, std::string> filter_from_query(std::string_view query) {
  ActivityFilter f;
  std::array<bool, 5> seen{};
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));

    std::size_t field = 0;
    while (field < std::size(kFields) && kFields[field].name != key) ++field;
    if (field == std::size(kFields)) continue;
    if (seen[field]) return kelp::make_unexpected("duplicate field `" + key + "`");
    seen[field] = true;

    switch (field) {
      case 0: f.provider = value; break;
      case 1: {
        auto o = outcome_from_text(value);
        if (!o) {
          return kelp::make_unexpected("outcome: unknown variant " + kelp_text::ticked(value) + ", expected " +
                                       conf::one_of(outcome_texts()));
        }
        f.outcome = *o;
        break;
      }
      case 2: {
        auto n = decimal<std::int64_t>(key, value);
        if (!n) return kelp::make_unexpected(std::move(n.error()));
        f.since_ms = *n;
        break;
      }
      default: {
        auto n = decimal<std::uint32_t>(key, value);
        if (!n) return kelp::make_unexpected(std::move(n.error()));
        (field == 3 ? f.limit : f.offset) = *n;
        break;
      }
    }
  }
  return f;
}

}  // namespace kelp_proxy
