#pragma once
// The native-messaging host: the role the executable takes when a Chromium-family browser starts
// it for the Kelp extension. It relays the extension's messages (4-byte native-order length, then
// that many bytes of JSON) to the running app's browser endpoints on 127.0.0.1 with the admin
// token, one blocking exchange at a time, and answers each message with one reply, or with parts
// when the reply is long. No logging, no threads, no async runtime.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/paths.h"
#include "platform/expected.h"

namespace kelp_proxy::native_host {

inline constexpr std::string_view kExtensionScheme = "chrome-extension://";
inline constexpr std::size_t kMaxMessage = std::size_t{64} << 20;  // inbound, per message
inline constexpr std::size_t kPartBytes = 512 * 1024;              // reply text per frame
// What Chromium accepts from a host in one message: a part's escaped piece stays within it.
inline constexpr std::size_t kMaxOutboundFrame = std::size_t{1} << 20;
inline constexpr std::uint16_t kDefaultPort = 8787;

// Whether the browser started us: an argument that begins with "chrome-extension://".
bool is_launch(std::span<const std::string_view> args);

struct Target {
  kelp_config::Paths paths;
  static Target from_paths(const kelp_config::Paths& paths) { return Target{paths, {}}; }
  // `proxy.port` of the configuration as it is on disk now; 8787 when it cannot be loaded. The
  // configuration is loaded whole, rules compiled, as the app loads it; a port loaded before is
  // answered again while none of the files it came from changed (checked by their identity, size
  // and times, and only for files that had not been touched for a while when they were read).
  std::uint16_t port() const;

  struct FileStamp {
    std::filesystem::path path;
    bool exists = false;
    unsigned long long inode = 0, size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct LoadedPort {
    std::vector<FileStamp> files;
    std::uint16_t port = kDefaultPort;
  };
  mutable std::optional<LoadedPort> loaded;
};

// Serves messages from `in` to `out` until the input ends at a frame boundary (success). A read
// or write failure, a message cut short or one over 64 MiB ("message too large") is the error.
[[nodiscard]] kelp::expected<void, std::string> run(const kelp_config::Paths& paths, int in = 0, int out = 1);

// The reply to one message; never fails (every failure is an error reply).
boost::json::value handle(const Target& target, std::string_view message);

// The frames' texts for one reply: the reply whole when it holds at most 512 KiB, else part
// messages of at most 512 KiB of its text each, cut on character boundaries and small enough
// that each part, escaped, stays within 1 MiB.
std::vector<std::string> frames(const boost::json::value& reply);

// A whole HTTP/1.1 response: its status and body (de-chunked when the head says chunked).
std::optional<std::pair<std::uint16_t, std::string>> parse_response(std::string_view bytes);
// A chunked body decoded; none when it is malformed or ends without its last chunk.
std::optional<std::string> dechunk(std::string_view bytes);

// Whether the socket that accepted our connection from `local_port` to `port` on 127.0.0.1 is
// owned by `uid`, read from the kernel's socket tables (/proc/net/tcp and tcp6 texts): the
// connection's server side when it is listed, else every listener that takes 127.0.0.1:`port`
// (there must be one). A token must never reach a program another user put on the port.
bool port_owned_by(std::string_view tcp, std::string_view tcp6, std::uint16_t port, std::uint16_t local_port,
                   unsigned uid);

}  // namespace kelp_proxy::native_host
