#include "adapters/sse.h"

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

std::optional<SseEvent> SseParser::finish() {
  if (!buffer_.empty()) {
    std::string rest = kelp_text::unicode::sanitize_utf8(buffer_);
    buffer_.clear();
    scanned_ = 0;
    while (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (auto e = line(rest)) return e;
  }
  if (pending_) {
    take();
    ++unfinished_;
  }
  return std::nullopt;
}

}  // namespace kelp_adapters::sse

namespace kelp_adapters {

SseEvent with_data(SseEvent event, const boost::json::value& value) {
  event.data.clear();
  kelp_text::json::write(value, event.data);
  return event;
}

}  // namespace kelp_adapters
