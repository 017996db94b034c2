#pragma once
// Which local account owns one end of a TCP connection on this machine. Both loopback services
// check their peer this way: the interception listener refuses connections from other accounts,
// and the native-messaging host talks only to a Kelp that the same account runs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelp_platform {

// One end of an IPv4 connection: the address in host order and the port.
struct TcpEnd {
  std::uint32_t v4 = 0;
  std::uint16_t port = 0;
};

// The account that owns the socket whose own end is `self` and whose peer is `peer`, asked of the
// kernel for that one socket (sock_diag), as IPv4 and then as IPv4-mapped IPv6. None when the
// kernel does not answer (no netlink in a sandbox) or has no such socket.
std::optional<unsigned> tcp_socket_uid(TcpEnd self, TcpEnd peer);

// One row of /proc/net/tcp or /proc/net/tcp6: "sl local_address rem_address st ... uid ...".
struct TcpTableRow {
  std::string_view local_address;  // hexadecimal, as the table prints it
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  unsigned state = 0;  // 0x0A is a listener
  unsigned uid = 0;
};
inline constexpr unsigned kTcpListen = 0x0A;

// None for the column names and for any line that does not read as a row.
std::optional<TcpTableRow> parse_tcp_table_row(std::string_view line);

// Calls `row` for each row of a whole table's text, skipping what does not parse; stops early when
// `row` returns false.
template <class F>
void for_each_tcp_row(std::string_view table, F&& row) {
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t nl = table.find('\n', at);
    if (nl == std::string_view::npos) nl = table.size();
    const auto parsed = parse_tcp_table_row(table.substr(at, nl - at));
    at = nl + 1;
    if (parsed && !row(*parsed)) return;
  }
}

}  // namespace kelp_platform
