#include "proxy/listen/connect_head.h"

#include <algorithm>
#include <charconv>

#include "net/text.h"
#include "text/unicode.h"

namespace kelp_proxy::listen {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65'535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The next whitespace-separated word of `line`, taken off its front.
std::string_view next_word(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && space(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !space(line[end])) ++end;
  std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

}  // namespace

std::string_view message(HeadError error) {
  switch (error) {
    case HeadError::client_closed: return "client closed";
    case HeadError::too_large: return "proxy header is too large";
    case HeadError::not_utf8: return "proxy header is not UTF-8";
  }
  return "proxy header unreadable";
}

std::optional<std::size_t> find_header_end(std::string_view bytes) {
  const std::size_t at = bytes.find(kBlankLine);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kBlankLine.size();
}

std::optional<ConnectTarget> parse_connect(std::string_view head) {
  std::string_view line = head.substr(0, std::min(head.find("\r\n"), head.size()));
  const std::string_view method = next_word(line);
  if (method.size() != 7 || !kelp_net::iequals(method, "CONNECT")) return std::nullopt;
  const std::string_view target = next_word(line);
  if (target.empty()) return std::nullopt;

  if (target.front() == '[') {
    const std::size_t close = target.find("]:", 1);
    if (close != std::string_view::npos)
      return ConnectTarget{std::string(target.substr(1, close - 1)), parse_port(target.substr(close + 2)).value_or(443)};
    std::string_view host = target.substr(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return ConnectTarget{std::string(host), 443};
  }
  const std::size_t colon = target.rfind(':');
  if (colon != std::string_view::npos && target.substr(0, colon).find(':') == std::string_view::npos) {
    if (auto port = parse_port(target.substr(colon + 1))) return ConnectTarget{std::string(target.substr(0, colon)), *port};
  }
  return ConnectTarget{std::string(target), 443};
}

bool dns_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::optional<kelp::expected<Preface, HeadError>> HeadReader::add(std::string_view bytes) {
  if (bytes.empty()) return kelp::unexpected(HeadError::client_closed);
  // Only the last three bytes already held can begin a blank line that this read completes, so
  // a head sent a byte at a time costs no more than one sent whole.
  const std::size_t from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
  buffer_.append(bytes);
  const auto end = find_header_end(std::string_view(buffer_).substr(from));
  if (!end) {
    if (buffer_.size() > kMaxHead) return kelp::unexpected(HeadError::too_large);
    return std::nullopt;
  }
  const std::size_t head_end = from + *end;
  const std::string_view head = std::string_view(buffer_).substr(0, head_end);
  if (!kelp_text::unicode::valid_utf8(head)) return kelp::unexpected(HeadError::not_utf8);
  Preface preface{parse_connect(head), buffer_.substr(head_end)};
  buffer_.clear();
  return preface;
}

}  // namespace kelp_proxy::listen
