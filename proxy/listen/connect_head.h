#pragma once
// The head of a desktop app's proxy request: read in pieces until its blank line, within a bound,
// and the CONNECT target taken from its first line. Everything after the blank line (often the
// start of the app's TLS handshake) is kept for the road the tunnel takes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_proxy::listen {

struct ConnectTarget {
  std::string host;  // as written, brackets of an IPv6 address removed, not normalized
  std::uint16_t port = 443;
  friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

// A head grows by at most this much before it is given up on.
inline constexpr std::size_t kMaxHead = 16'384;
// How much one read of the head takes.
inline constexpr std::size_t kHeadRead = 1'024;

enum class HeadError : std::uint8_t {
  client_closed,  // the app closed before the blank line
  too_large,      // more than kMaxHead bytes without a blank line
  not_utf8,       // the head is not UTF-8 text
};
std::string_view message(HeadError error);

// The head read: the target of a CONNECT (none for any other request), and the bytes that came
// after the blank line.
struct Preface {
  std::optional<ConnectTarget> target;
  std::string leftover;
};

// Just past the first "\r\n\r\n"; none without one.
std::optional<std::size_t> find_header_end(std::string_view bytes);

// The target of a head whose first line is "CONNECT target ..." (the method in any letter case):
// "[v6]:port" and "host:port" split, 443 when the port is missing or not a port (0 to 65,535,
// one "+" allowed in front), the whole text as host when it holds several colons.
std::optional<ConnectTarget> parse_connect(std::string_view head);

// Whether a CONNECT host is a plain DNS name: letters, digits, "-" and "." only, not empty. Only
// such a host is ever decrypted: the upstream address is made from it, and a "/", "@", "#", "?"
// or ":" in it would name another host or port than the one the app asked for.
bool dns_name(std::string_view host);

// Collects the reads of one head. Each read's bytes go to add(): none while more is needed,
// then the preface or why the head is refused.
class HeadReader {
 public:
  std::optional<kelp::expected<Preface, HeadError>> add(std::string_view bytes);

 private:
  std::string buffer_;
};

}  // namespace kelp_proxy::listen
