// A desktop app's side of the interception listener's handshake benchmark, in a process of its
// own so that its cost (the client's half of every key exchange) lands on other cores than the
// listener's. It pins itself to the CPUs it is given, makes one connection at a time (CONNECT,
// then a TLS handshake with the host as server name), and tells its parent how many it made.
//
//   kelp_handshake_client PORT cold|warm SECONDS CPUS INDEX
//
// warm: the 100 hosts h0.claude.ai .. h99.claude.ai, each once before the clock starts so that
// the listener holds their leaves; cold: a host no one asked for before on every handshake
// (c<INDEX>-<n>.claude.ai), so that each one costs the listener a key and a signature.
// Once ready it writes "ready\n", waits for one byte on its input, runs for SECONDS and writes
// "<handshakes> <failures>\n". Chains are not verified: the listener's work is the same either
// way, and the listener's tests check the chain.
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kWarmHosts = 100;

// "2,3" or "2-3,5" into a CPU set; false on anything else.
bool parse_cpus(std::string_view text, cpu_set_t& set) {
  CPU_ZERO(&set);
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto dash = item.find('-');
    int first = 0, last = 0;
    const std::string_view a = item.substr(0, dash);
    if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc()) return false;
    last = first;
    if (dash != std::string_view::npos) {
      const std::string_view b = item.substr(dash + 1);
      if (std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc()) return false;
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0;
}

// One connection: the CONNECT head, its 200, and a TLS handshake naming `host`.
bool handshake(asio::io_context& io, asio::ssl::context& context, std::uint16_t port, const std::string& host) {
  boost::system::error_code ec;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string head = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
  asio::write(socket, asio::buffer(head), ec);
  if (ec) return false;
  std::string answer;
  char c;
  while (!answer.ends_with("\r\n\r\n") && asio::read(socket, asio::buffer(&c, 1), ec) == 1) answer.push_back(c);
  if (!answer.starts_with("HTTP/1.1 200")) return false;
  asio::ssl::stream<tcp::socket&> tls(socket, context);
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(tls.native_handle(), kAlpn, sizeof kAlpn - 1);
  tls.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

int usage() {
  std::fputs("usage: kelp_handshake_client PORT cold|warm SECONDS CPUS INDEX\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const std::string_view port_text = argv[1], mode = argv[2], seconds_text = argv[3], index = argv[5];
  int port = 0, seconds = 0;
  cpu_set_t cpus;
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec != std::errc() ||
      port <= 0 || port > 65535 || (mode != "cold" && mode != "warm") ||
      std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds).ec != std::errc() ||
      seconds <= 0 || !parse_cpus(argv[4], cpus))
    return usage();
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
    std::perror("sched_setaffinity");
    return 1;
  }
  asio::io_context io;
  // One context for every connection, as an app keeps one; it offers no session to resume, so
  // every handshake is a full one.
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  const auto p = static_cast<std::uint16_t>(port);
  const bool warm = mode == "warm";
  const auto warm_host = [](long n) { return "h" + std::to_string(n % kWarmHosts) + ".claude.ai"; };
  long failures = 0;
  if (warm)
    for (int i = 0; i < kWarmHosts; ++i) failures += !handshake(io, context, p, warm_host(i));
  std::printf("ready\n");
  std::fflush(stdout);
  char go;
  if (::read(STDIN_FILENO, &go, 1) != 1) return 1;
  failures = 0;
  long made = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
    const std::string host = warm ? warm_host(n) : "c" + std::string(index) + "-" + std::to_string(n) + ".claude.ai";
    if (handshake(io, context, p, host))
      ++made;
    else
      ++failures;
  }
  std::printf("%ld %ld\n", made, failures);
  return 0;
}
