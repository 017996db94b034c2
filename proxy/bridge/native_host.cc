#include "proxy/bridge/native_host.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "proxy/bridge/native_host_exchange.h"
#include "proxy/bridge/version.h"
#include "text/json.h"

namespace kelp_proxy::native_host {

namespace {

namespace bj = boost::json;

enum class Read : std::uint8_t { whole, ended, failed };

// Reads exactly `n` bytes; `ended` when the input ends first (after `got` bytes).
Read read_exactly(int fd, char* out, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Read::failed;
    }
    if (r == 0) return Read::ended;
    got += static_cast<std::size_t>(r);
  }
  return Read::whole;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of the longest piece from `from` of at most `most` bytes that ends on a character
// boundary; at least one whole character.
std::size_t piece_end(std::string_view text, std::size_t from, std::size_t most) {
  if (text.size() - from <= most) return text.size();
  std::size_t end = from + most;
  while (end > from && is_continuation(text[end])) --end;
  if (end == from) {  // one character longer than `most`: take it whole
    end = from + 1;
    while (end < text.size() && is_continuation(text[end])) ++end;
  }
  return end;
}

bj::object reply(const bj::value& id, bool ok) {
  bj::object o;
  o["id"] = id;
  o["ok"] = ok;
  return o;
}

bj::value failed(const bj::value& id, std::string_view code) {
  bj::object o = reply(id, false);
  o["error"] = code;
  return o;
}

bj::value succeeded(const bj::value& id, bj::value result) {
  bj::object o = reply(id, true);
  o["result"] = std::move(result);
  return o;
}

struct Endpoint {
  std::string_view op;
  std::string_view path;
};
constexpr Endpoint kEndpoints[] = {
    {"status", "/_kelp/web/status"},     {"request", "/_kelp/web/request"},   {"response", "/_kelp/web/response"},
    {"observe", "/_kelp/web/observe"},   {"page_data", "/_kelp/web/page-data"}, {"document", "/_kelp/web/document"},
};

bj::value relay(const Target& target, const bj::value& id, const Endpoint& e, const bj::value& payload) {
  // "status" without an object asks with GET; every other operation posts its payload.
  const bool get = e.op == "status" && !payload.is_object();
  const Outcome out = exchange(target, get ? "GET" : "POST", e.path, get ? std::string() : kelp_text::json::write(payload));
  switch (out.kind) {
    case Outcome::Kind::no_token: return failed(id, "no_token");
    case Outcome::Kind::not_running: return failed(id, "not_running");
    case Outcome::Kind::answered: break;
  }
  if (out.status == 200) {
    auto parsed = kelp_text::json::parse(out.body);
    if (!parsed) return failed(id, "bad_reply");
    return succeeded(id, std::move(*parsed));
  }
  if (out.status == 401) return failed(id, "unauthorized");
  return failed(id, "http_" + std::to_string(out.status));
}

}  // namespace

bool is_launch(std::span<const std::string_view> args) {
  for (const std::string_view a : args)
    if (a.size() > kExtensionScheme.size() - 1 && a.starts_with(kExtensionScheme)) return true;
  return false;
}

namespace {

// A file changed within this long before it was read may change again without its times
// showing it (file times advance in clock ticks, not continuously).
constexpr long long kSettledNs = 2'000'000'000LL;

Target::FileStamp stamp_of(const std::filesystem::path& path) {
  Target::FileStamp st;
  st.path = path;
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return st;
  st.exists = true;
  st.inode = static_cast<unsigned long long>(s.st_ino);
  st.size = static_cast<unsigned long long>(s.st_size);
  st.mtime_ns = static_cast<long long>(s.st_mtim.tv_sec) * 1'000'000'000LL + s.st_mtim.tv_nsec;
  st.ctime_ns = static_cast<long long>(s.st_ctim.tv_sec) * 1'000'000'000LL + s.st_ctim.tv_nsec;
  return st;
}

long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace

std::uint16_t Target::port() const {
  if (loaded) {
    bool same = true;
    for (const FileStamp& f : loaded->files) same = same && stamp_of(f.path) == f;
    if (same) return loaded->port;
    loaded.reset();
  }
  const long long started = now_ns();
  std::vector<FileStamp> files = {stamp_of(paths.settings_file()), stamp_of(paths.rules_file()), stamp_of(paths.policy_file)};
  auto config = kelp_config::load(paths);
  if (!config) return kDefaultPort;  // a failure is not kept: what it needs may appear
  if (config->policy && config->policy->extra_rules) files.push_back(stamp_of(*config->policy->extra_rules));
  bool settled = true;
  for (const FileStamp& f : files) settled = settled && (!f.exists || std::max(f.mtime_ns, f.ctime_ns) < started - kSettledNs);
  // The files must still be the ones read: a change during the load is caught next time.
  for (const FileStamp& f : files) settled = settled && stamp_of(f.path) == f;
  if (settled) loaded = LoadedPort{std::move(files), config->settings.proxy.port};
  return config->settings.proxy.port;
}

bj::value handle(const Target& target, std::string_view message) {
  auto parsed = kelp_text::json::parse(message);
  if (!parsed) return failed(nullptr, "bad_message");
  bj::value id = nullptr, payload = nullptr;
  std::string_view op;
  if (const bj::object* o = parsed->if_object()) {
    if (auto it = o->find("id"); it != o->end()) id = it->value();
    if (auto it = o->find("payload"); it != o->end()) payload = it->value();
    if (auto it = o->find("op"); it != o->end() && it->value().is_string()) op = it->value().get_string();
  }
  if (op == "ping") {
    bj::object result;
    result["host"] = kVersion;
    return succeeded(id, std::move(result));
  }
  if (op == "open") {
    auto started = open_app(target);
    if (!started) {
      bj::object o = reply(id, false);
      o["error"] = "open_failed";
      o["message"] = started.error();
      return o;
    }
    bj::object result;
    result["started"] = *started;
    return succeeded(id, std::move(result));
  }
  for (const Endpoint& e : kEndpoints)
    if (op == e.op) return relay(target, id, e, payload);
  return failed(id, "unknown_op");
}

std::vector<std::string> frames(const bj::value& reply) {
  std::string text = kelp_text::json::write(reply);
  if (text.size() <= kPartBytes) return {std::move(text)};
  const bj::value* id_value = reply.is_object() ? reply.get_object().if_contains("id") : nullptr;
  const bj::value id = id_value ? *id_value : bj::value(nullptr);
  // Room for the escaped piece: the frame limit less the part message's own members.
  const std::string id_text = kelp_text::json::write(id);
  constexpr std::size_t kOwnMembers = 96;  // {"id":,"part":N,"parts":N,"data":""} with 20-digit numbers
  const std::size_t room = kMaxOutboundFrame > id_text.size() + kOwnMembers + 1024
                               ? kMaxOutboundFrame - id_text.size() - kOwnMembers
                               : 1024;  // an id near the frame limit leaves no room: pieces stay small

  std::vector<std::string_view> pieces;
  std::string escaped;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = piece_end(text, at, kPartBytes);
    for (;;) {
      escaped.clear();
      kelp_text::json::json_escape(std::string_view(text).substr(at, end - at), escaped);
      if (escaped.size() + 2 <= room || end - at <= 4) break;
      // Shrink in proportion to how much escaping grew it, then to a character boundary.
      const std::size_t fits = (end - at) * room / (escaped.size() + 2);
      end = piece_end(text, at, std::max<std::size_t>(fits, 1));
    }
    pieces.push_back(std::string_view(text).substr(at, end - at));
    at = end;
  }
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    bj::object part;
    part["id"] = id;
    part["part"] = i;
    part["parts"] = pieces.size();
    part["data"] = pieces[i];
    out.push_back(kelp_text::json::write(part));
  }
  return out;
}

kelp::expected<void, std::string> run(const kelp_config::Paths& paths, int in, int out) {
  const Target target = Target::from_paths(paths);
  for (;;) {
    char prefix[4];
    std::size_t got = 0;
    switch (read_exactly(in, prefix, sizeof prefix, got)) {
      case Read::ended: return {};  // the browser closed the pipe
      case Read::failed: return kelp::make_unexpected(std::string("reading standard input: ") + std::strerror(errno));
      case Read::whole: break;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, prefix, sizeof length);
    if (length > kMaxMessage) return kelp::make_unexpected(std::string("message too large"));
    std::string message(length, '\0');
    switch (read_exactly(in, message.data(), length, got)) {
      case Read::ended:
        return kelp::make_unexpected("the input ended inside a message (" + std::to_string(got) + " of " +
                                     std::to_string(length) + " bytes)");
      case Read::failed: return kelp::make_unexpected(std::string("reading standard input: ") + std::strerror(errno));
      case Read::whole: break;
    }
    for (const std::string& frame : frames(handle(target, message))) {
      const auto size = static_cast<std::uint32_t>(frame.size());
      char head[4];
      std::memcpy(head, &size, sizeof head);
      if (!write_all(out, std::string_view(head, sizeof head)) || !write_all(out, frame))
        return kelp::make_unexpected(std::string("writing standard output: ") + std::strerror(errno));
    }
  }
}

}  // namespace kelp_proxy::native_host
