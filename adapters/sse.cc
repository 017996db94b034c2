#include "adapters/sse.h"

#include <boost/json.hpp>
#include <cmath>
#include <cstring>

#include "text/json.h"
#include "text/unicode.h"

namespace kelp_adapters::sse {

namespace {

// A field value: the rest after the colon, with one leading space removed.
std::string_view value_after(std::string_view line, std::size_t colon) {
  std::string_view v = line.substr(colon + 1);
  if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

}  // namespace

void SseEvent::write(std::string& out) const {
  if (event) {
    out += "event: ";
    out += *event;
    out.push_back('\n');
  }
  for (const std::string& l : extra) {
    out += l;
    out.push_back('\n');
  }
  if (event || !data.empty()) {
    std::string_view rest = data;
    for (;;) {
      const std::size_t lf = rest.find('\n');
      out += "data: ";
      out += rest.substr(0, lf);
      out.push_back('\n');
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  out.push_back('\n');
}

std::string SseEvent::to_bytes() const {
  std::string out;
  out.reserve(data.size() + 16);
  write(out);
  return out;
}

std::optional<SseEvent> SseParser::take() {
  SseEvent done = std::move(current_);
  current_ = SseEvent{};
  pending_ = false;
  has_data_ = false;
  return done;
}

std::optional<SseEvent> SseParser::line(std::string_view text) {
  if (text.empty()) {
    if (!pending_) return std::nullopt;
    return take();
  }
  pending_ = true;
  if (text.size() >= 5 && text.substr(0, 5) == "data:") {
    if (has_data_) current_.data.push_back('\n');
    current_.data += value_after(text, 4);
    has_data_ = true;
  } else if (text.size() >= 6 && text.substr(0, 6) == "event:") {
    current_.event = std::string(value_after(text, 5));
  } else {
    current_.extra.emplace_back(text);
  }
  return std::nullopt;
}

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  buffer_.append(bytes);
  std::size_t start = 0;
  std::string fixed;
  for (;;) {
    const char* base = buffer_.data();
    const void* hit = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
    if (hit == nullptr) {
      scanned_ = buffer_.size();
      break;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    std::string_view l(base + start, lf - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!kelp_text::unicode::valid_utf8(l)) {
      fixed = kelp_text::unicode::sanitize_utf8(l);
      l = fixed;
    }
    if (auto e = line(l)) out.push_back(std::move(*e));
    start = lf + 1;
    scanned_ = start;
  }
  if (start > 0) {
    buffer_.erase(0, start);
    scanned_ -= start;
  }
}

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  feed(bytes, out);
  return out;
}

std::optional<SseEvent> SseParser::finish(std::optional<SseEvent>* open) {
  if (!buffer_.empty()) {
    std::string rest = kelp_text::unicode::sanitize_utf8(buffer_);
    buffer_.clear();
    scanned_ = 0;
    while (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (auto e = line(rest)) return e;
  }
  if (pending_) {
    std::optional<SseEvent> left = take();
    ++unfinished_;
    if (open != nullptr) *open = std::move(left);
  }
  return std::nullopt;
}

}  // namespace kelp_adapters::sse

namespace kelp_adapters {

namespace {

// The value of four hex digits at `at`, or -1.
int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The JSON text with every escape of a lone surrogate written as its three bytes; false when it
// has none.
bool lone_surrogates_as_bytes(std::string_view text, std::string& out) {
  bool any = false;
  bool in_string = false;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string || c != '\\' || i + 1 >= text.size()) {
      if (c == '"') in_string = !in_string;
      out.push_back(c);
      continue;
    }
    const int u = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
    if (u >= 0xD800 && u <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      const int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {  // a whole pair
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      any = true;
      i += 5;
      continue;
    }
    out.append(text.substr(i, 2));  // any other escape, the escaped character included
    ++i;
  }
  return any;
}

// Every lone surrogate's three bytes in JSON written from `from` on back as its escape. Only they
// can stand there as ED A0..BF: the data was read as UTF-8, or had them put in by
// lone_surrogates_as_bytes.
void surrogate_bytes_as_escapes(std::string& json, std::size_t from) {
  if (json.find('\xED', from) == std::string::npos) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(json, 0, from);
  out.reserve(json.size() + 16);
  for (std::size_t i = from; i < json.size(); ++i) {
    const auto b = static_cast<unsigned char>(json[i]);
    const auto b1 = i + 2 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    const auto b2 = i + 2 < json.size() ? static_cast<unsigned char>(json[i + 2]) : 0;
    if (b != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) {
      out.push_back(json[i]);
      continue;
    }
    const unsigned u = 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 15]);
    i += 2;
  }
  json = std::move(out);
}

// Whether a number in the value is one that no double holds (1E400 reads as infinity, 0E451 as
// not-a-number): JSON cannot write it back, and null would stand in its place.
bool holds_non_finite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& x : v.get_array())
        if (holds_non_finite(x)) return true;
      return false;
    case boost::json::kind::object:
      for (const auto& m : v.get_object())
        if (holds_non_finite(m.value())) return true;
      return false;
    default: return false;
  }
}

kelp::expected<boost::json::value, std::string> parse_data(std::string_view data) {
  auto parsed = kelp_text::json::parse(data);
  if (parsed || data.find("\\u") == std::string_view::npos) return parsed;
  std::string bytes;
  if (!lone_surrogates_as_bytes(data, bytes)) return parsed;
  boost::json::parse_options opts;
  opts.max_depth = kelp_text::json::kMaxDepth;
  opts.allow_invalid_utf8 = true;  // the surrogates' bytes; the data was valid UTF-8 otherwise
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec, boost::json::storage_ptr(), opts);
  if (ec) return parsed;
  return v;
}

}  // namespace

kelp::expected<boost::json::value, std::string> read_data(std::string_view data) {
  auto parsed = parse_data(data);
  if (parsed && holds_non_finite(*parsed)) return kelp::make_unexpected(std::string("a number out of range"));
  return parsed;
}

void write_data(const boost::json::value& value, std::string& out) {
  const std::size_t from = out.size();
  kelp_text::json::write(value, out);
  surrogate_bytes_as_escapes(out, from);
}

SseEvent with_data(SseEvent event, const boost::json::value& value) {
  event.data.clear();
  write_data(value, event.data);
  return event;
}

}  // namespace kelp_adapters
