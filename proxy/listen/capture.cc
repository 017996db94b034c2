#include "proxy/listen/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "config/hosts.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/random.h"
#include "platform/read_file.h"
#include "text/base64.h"
#include "text/json.h"
#include "text/unicode.h"
#include "web/routes.h"

namespace kelp_proxy::capture {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kCaptures = "captures";
constexpr std::string_view kCurrent = "current";
constexpr std::string_view kUnscoped = "unscoped";
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kBrowserPrefix = "browser-";
// A manifest or "current" larger than this is not ours.
constexpr std::size_t kSmallFile = 65'536;

// The process's copy of "current", and the next launch-side sequence number.
std::mutex current_mutex;
std::optional<std::string> current_id;  // guarded by current_mutex
std::atomic<std::uint64_t> seq{1};
// Serialises browser captures, and every manifest's read-change-write.
std::mutex browser_mutex;
std::mutex manifest_mutex;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the character starting at `i`: a well-formed UTF-8 sequence, else one byte.
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (n == 1 || i + n > s.size() || !kelp_text::unicode::valid_utf8(s.substr(i, n))) return 1;
  return n;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// `value` pretty-printed as the file `path`, owner-only. The text goes to a temporary file that
// then takes the name, so a reader never finds half a capture under its name, and a symbolic link
// at the name is replaced, never followed. Not flushed to the disk: captures are diagnostics, and a
// flush would cost every file milliseconds. The text is built in one buffer per thread, kept
// between files: a reply's capture is megabytes, and a fresh string for each would grow and fault
// in new pages every time. The bytes written, or none.
std::optional<std::size_t> write_file(const fs::path& path, const bj::value& value) {
  // Past this the buffer is let go after the file, so one huge capture does not pin its memory.
  constexpr std::size_t kKeptBuffer = 32 << 20;
  thread_local std::string text;
  text.clear();
  kelp_text::json::write_pretty(value, text);
  const bool written =
      kelp_platform::replace_file(path, text, 0600, kelp_platform::Flush::none).has_value();
  const std::size_t size = text.size();
  if (text.capacity() > kKeptBuffer) std::string().swap(text);
  if (!written) return std::nullopt;
  return size;
}

bool make_dirs(const fs::path& dir) { return !kelp_platform::make_private_dirs(dir); }

std::optional<bj::object> read_manifest(const fs::path& folder) {
  auto text = kelp_platform::read_regular_file(folder / kManifest, kSmallFile);
  if (!text) return std::nullopt;
  auto parsed = kelp_text::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// Replaced whole, so a reader never sees half of it, but not flushed: captures are diagnostics,
// and the manifest changes with every file written, where two flushes cost milliseconds.
bool write_manifest(const fs::path& folder, const bj::object& manifest) {
  return kelp_platform::replace_file(folder / kManifest, kelp_text::json::write_pretty(manifest), 0600,
                                     kelp_platform::Flush::none)
      .has_value();
}

std::optional<std::uint64_t> count_of(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (const auto* u = it->value().if_uint64()) return *u;
  if (const auto* i = it->value().if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::uint64_t next_seq(const fs::path& folder) {
  auto manifest = read_manifest(folder);
  if (!manifest) return 1;
  return count_of(*manifest, "exchanges").value_or(0) + 1;
}

void touch_manifest(const fs::path& folder, std::uint16_t status) {
  std::lock_guard lock(manifest_mutex);
  auto manifest = read_manifest(folder);
  if (!manifest) return;
  auto bump = [&](std::string_view key) {
    auto n = count_of(*manifest, key);
    (*manifest)[key] = n ? *n + 1 : std::uint64_t{1};
  };
  bump("exchanges");
  if (status >= 400) bump("errors");
  (*manifest)["updated"] = detail::stamp();
  (void)write_manifest(folder, *manifest);
}

// The launch named by captures/current, when it holds a launch id.
std::optional<std::string> read_current(const fs::path& captures) {
  auto text = kelp_platform::read_regular_file(captures / kCurrent, kSmallFile);
  if (!text) return std::nullopt;
  std::string_view id = trim(*text);
  if (!detail::is_launch_id(id)) return std::nullopt;
  return std::string(id);
}

// Calls `on` with the name and own metadata (links not followed) of every entry of `dir` but
// "." and ".."; an entry whose metadata cannot be read is skipped. False when `dir` cannot be
// listed. Plain POSIX calls: pruning lists every capture file after every write, and
// std::filesystem costs several times as much per entry.
template <class F>
bool each_entry(const fs::path& dir, F&& on) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    on(name, st);
  }
  ::closedir(d);
  return true;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// What this process knows of a side's size between listings: the size its last listing left,
// plus every byte written since (a manifest counted at the most it can be). Only this process
// writes captures, so that is never less than the real size, and while it stays within the
// limit nothing needs listing or removing. A listing every second catches up with files removed
// by hand.
struct KnownSize {
  fs::path captures;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point listed;
};
constexpr std::chrono::seconds kRelist{1};
std::mutex known_mutex;
std::array<std::optional<KnownSize>, 2> known;  // the launch side, the browser side; guarded by known_mutex

}  // namespace

namespace detail {

void prune_after_write(const fs::path& captures, bool browser_side, std::uint64_t written, std::uint64_t limit) {
  written += kSmallFile;  // the manifest, rewritten with it
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(known_mutex);
    auto& k = known[browser_side];
    if (k && k->captures == captures && now - k->listed < kRelist && k->bytes + written <= limit) {
      k->bytes += written;
      return;
    }
  }
  const auto size = prune_to(captures, browser_side, limit);
  std::lock_guard lock(known_mutex);
  if (size)
    known[browser_side] = KnownSize{captures, *size, now};
  else
    known[browser_side].reset();
}

}  // namespace detail

namespace {

std::string today_browser_folder() { return std::string(kBrowserPrefix) + detail::stamp().substr(0, 8); }

// The common tail of write_exchange and write_error.
void save(const fs::path& data_dir, std::string_view host, std::string_view method, std::uint16_t status,
          std::string_view path, const bj::value& value) {
  const fs::path captures = data_dir / kCaptures;
  const std::optional<std::string> on_disk = read_current(captures);
  const fs::path folder = captures / (on_disk ? std::string_view(*on_disk) : kUnscoped);
  {
    std::lock_guard lock(current_mutex);
    if (current_id != on_disk) {
      current_id = on_disk;
      seq.store(next_seq(folder), std::memory_order_release);
    }
  }
  if (!make_dirs(folder)) return;
  const std::uint64_t number = seq.fetch_add(1);
  const auto size = write_file(folder / detail::file_name(number, host, method, status, path), value);
  if (!size) return;
  touch_manifest(folder, status);
  detail::prune_after_write(captures, false, *size);
}

std::string_view cut_query(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

namespace detail {

std::string stamp(std::int64_t seconds) {
  using namespace std::chrono;
  if (seconds < 0) seconds = 0;
  const sys_seconds t{std::chrono::seconds(seconds)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u" "T%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string stamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return stamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string name_slug(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  for (int chars = 0; chars < 16 && i < name.size(); ++chars) {
    const std::size_t n = char_length(name, i);
    if (n == 1 && (is_alpha(name[i]) || is_digit(name[i]))) out += ascii_lower(name[i]);
    i += n;
  }
  return out.empty() ? "app" : out;
}

bool is_launch_id(std::string_view text) {
  // name slug "-" 15-character stamp "-" four hex digits
  constexpr std::size_t kTail = 1 + 15 + 1 + 4;
  if (text.size() <= kTail) return false;
  const std::string_view name = text.substr(0, text.size() - kTail);
  const std::string_view tail = text.substr(text.size() - kTail);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }))
    return false;
  if (tail[0] != '-' || tail[16] != '-' || tail[9] != 'T') return false;
  for (std::size_t i = 1; i < 16; ++i)
    if (i != 9 && !is_digit(tail[i])) return false;
  return std::all_of(tail.begin() + 17, tail.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

std::string slug(std::string_view text) {
  text = cut_query(text);
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  std::string out;
  std::size_t i = 0;
  for (int chars = 0; chars < 40 && i < text.size(); ++chars) {
    const std::size_t n = char_length(text, i);
    const char c = text[i];
    out += n == 1 && (is_alpha(c) || is_digit(c) || c == '-' || c == '_') ? c : '_';
    i += n;
  }
  return out.empty() ? "req" : out;
}

std::string site_word(std::string_view raw) {
  std::string host = kelp_web::routes::normalize_host(raw);
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  auto under = [&](std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
  };
  if (under(kelp_config::kAnthropicDomain) || host == kelp_config::kAnthropicApiHost) return "anthropic";
  if (host == kelp_config::kClaudeAssetsHost) return "assets";
  if (under(kelp_config::kClaudeDomain)) return "claude";
  if (under(kelp_config::kChatGptDomain)) return "chatgpt";
  if (under(kelp_config::kOpenAiDomain)) return "openai";
  return host;
}

std::string file_name(std::uint64_t seq_number, std::string_view host, std::string_view method, std::uint16_t status,
                      std::string_view path) {
  std::string upper(method);
  for (char& c : upper) c = ascii_upper(c);
  char number[32];
  std::snprintf(number, sizeof number, "%04llu", static_cast<unsigned long long>(seq_number));
  std::string out = number;
  for (const std::string& piece : {stamp(), slug(upper), slug(site_word(host)), std::to_string(status), slug(path)}) {
    out += '-';
    out += piece;
  }
  out += ".json";
  return out;
}

std::optional<std::uint64_t> prune_to(const fs::path& captures, bool browser_side, std::uint64_t limit) {
  struct FolderCandidate {
    std::string name;
    std::uint64_t size;
    fs::path path;
  };
  struct FileCandidate {
    std::int64_t time_ns;  // modification time
    std::uint64_t size;
    fs::path path;
  };
  const std::optional<std::string> current = read_current(captures);
  const std::string today = today_browser_folder();

  std::uint64_t total = 0;
  std::vector<FolderCandidate> folders;
  std::vector<FileCandidate> files;
  std::vector<FileCandidate> spared;  // files of the current launch and of today's browser folder
  // Sizes alone first: the side is nearly always within its limit, and then no list of its
  // thousands of files is made. Only a side over the limit is listed again with its candidates.
  auto list = [&](bool collect) {
    total = 0;
    return each_entry(captures, [&](std::string_view name, const struct stat& st) {
      if (name == kCurrent || name.starts_with(kBrowserPrefix) != browser_side) return;
      const fs::path path = captures / name;
      if (S_ISDIR(st.st_mode)) {
        std::uint64_t size = 0;
        const bool unscoped = name == kUnscoped;
        // The folder being written to is never removed, but its oldest files can go last of all.
        const bool kept = !unscoped && ((current && name == *current) || name == today);
        each_entry(path, [&](std::string_view inner, const struct stat& ist) {
          if (!S_ISREG(ist.st_mode)) return;
          const auto len = static_cast<std::uint64_t>(ist.st_size);
          size += len;
          if (!collect) return;
          if (unscoped) files.push_back({mtime_ns(ist), len, path / inner});
          if (kept && inner != kManifest) spared.push_back({mtime_ns(ist), len, path / inner});
        });
        total += size;
        if (collect && !unscoped) folders.push_back({kelp_text::unicode::sanitize_utf8(name), size, path});
      } else if (S_ISREG(st.st_mode)) {
        total += static_cast<std::uint64_t>(st.st_size);
        if (collect) files.push_back({mtime_ns(st), static_cast<std::uint64_t>(st.st_size), path});
      }
    });
  };
  if (!list(false)) return std::nullopt;
  if (total <= limit) return total;
  if (!list(true)) return std::nullopt;
  if (total <= limit) return total;

  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const FolderCandidate& f : folders) {
    if (total <= limit) return total;
    if ((current && f.name == *current) || f.name == today) continue;
    std::error_code rec;
    fs::remove_all(f.path, rec);
    if (!rec) total -= std::min(total, f.size);
  }
  // Loose files oldest first; then, so that one busy launch or day cannot grow without bound,
  // the oldest files of the folders kept.
  for (std::vector<FileCandidate>* list : {&files, &spared}) {
    std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.time_ns < b.time_ns; });
    for (const FileCandidate& f : *list) {
      if (total <= limit) return total;
      std::error_code rec;
      if (fs::remove(f.path, rec)) total -= std::min(total, f.size);
    }
  }
  return total;
}

}  // namespace detail

std::optional<std::string> begin_named_launch(const fs::path& data_dir, std::string_view name) try {
  std::array<std::uint8_t, 2> random{};
  if (!kelp_platform::random_bytes(random)) random = {};
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x%02x", random[0], random[1]);
  const std::string started = detail::stamp();
  const std::string id = detail::name_slug(name) + "-" + started + "-" + hex;

  const fs::path captures = data_dir / kCaptures;
  const fs::path folder = captures / id;
  if (!make_dirs(folder)) return std::nullopt;
  bj::object manifest;
  manifest["id"] = id;
  manifest["started"] = started;
  manifest["through_kelp"] = true;
  manifest["exchanges"] = 0;
  manifest["errors"] = 0;
  if (!write_manifest(folder, manifest)) return std::nullopt;
  if (!kelp_platform::replace_file(captures / kCurrent, id, 0600)) return std::nullopt;
  {
    std::lock_guard lock(current_mutex);
    current_id = id;
    seq.store(1, std::memory_order_release);
  }
  return id;
} catch (...) {
  return std::nullopt;
}

void end_launch(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kCaptures / kCurrent, ec);
  std::lock_guard lock(current_mutex);
  current_id.reset();
}

std::optional<fs::path> current_dir(const fs::path& data_dir) {
  const fs::path captures = data_dir / kCaptures;
  auto id = read_current(captures);
  if (!id) return std::nullopt;
  return captures / *id;
}

namespace {

// Whether the first kBodyLimit bytes go into a capture as text: valid UTF-8 without control
// characters other than tab, LF and CR (DEL and the C1 controls count as control).
bool clean_text(std::string_view bytes) {
  if (!kelp_text::unicode::valid_utf8(bytes)) return false;
  // Bodies of megabytes pass here: eight bytes are tested at once, and only a word holding a byte
  // below 0x20, DEL or 0xC2 (which begins the C1 controls U+0080 to U+009F, 0xC2 0x80-0x9F, in
  // well-formed UTF-8) is looked at byte by byte.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto control_at = [&](std::size_t i) {
    const unsigned char c = byte(i);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
    return c == 0xC2 && i + 1 < bytes.size() && byte(i + 1) <= 0x9F;
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  // Nonzero when some byte of `w` is below `n` (n at most 128), or equal to `v`.
  const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
  const auto holds = [&](std::uint64_t w, std::uint64_t v) { return below(w ^ (kOnes * v), 1); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (i + 8 <= bytes.size()) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if (!below(w, 0x20) && !holds(w, 0x7F) && !holds(w, 0xC2)) {
        i += 8;
        continue;
      }
      for (const std::size_t end = i + 8; i < end; ++i)
        if (control_at(i)) return false;
      continue;
    }
    if (control_at(i++)) return false;
  }
  return true;
}

}  // namespace

bj::object body_json(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.size(), kBodyLimit));
  bj::object out;
  if (clean_text(bytes))
    out["text"] = bytes;
  else
    out["base64"] = kelp_text::base64::encode(bytes);
  return out;
}

bj::object body_json(bj::string bytes) {
  if (bytes.size() > kBodyLimit) bytes.resize(kBodyLimit);
  bj::object out;
  const std::string_view view(bytes.data(), bytes.size());
  if (clean_text(view))
    out["text"] = std::move(bytes);
  else
    out["base64"] = kelp_text::base64::encode(view);
  return out;
}

bj::object headers_json(const Headers& headers) {
  static constexpr std::array<std::string_view, 5> kSecret = {"cookie", "set-cookie", "authorization",
                                                              "proxy-authorization", "x-api-key"};
  bj::object out;
  for (const kelp_net::Header& h : headers) {
    // A field name is a token of visible ASCII; anything else is no header a file should name.
    const bool token = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u > 32 && u < 127 && c != ':';
    });
    if (!token) continue;
    std::string name(h.name);
    for (char& c : name) c = ascii_lower(c);
    if (std::find(kSecret.begin(), kSecret.end(), name) != kSecret.end()) continue;
    const bool visible = std::all_of(h.value.begin(), h.value.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == '\t' || (u >= 32 && u <= 126);
    });
    if (!visible) continue;
    if (auto it = out.find(name); it != out.end()) {
      bj::string& joined = it->value().as_string();
      joined.append(", ");
      joined.append(h.value);
    } else {
      out[name] = h.value;
    }
  }
  return out;
}

void write_exchange(const fs::path& data_dir, const CapturedExchange& x) try {
  bj::object o;
  o["host"] = x.host;
  o["method"] = x.method;
  o["path"] = cut_query(x.path);
  o["status"] = x.status;
  o["headers"] = headers_json(x.request_headers);
  o["response_headers"] = headers_json(x.response_headers);
  o["request"] = body_json(x.request);
  o["response"] = body_json(x.response);
  if (x.upstream_request && *x.upstream_request != x.request) o["upstream_request"] = body_json(*x.upstream_request);
  if (x.upstream_response && *x.upstream_response != x.response)
    o["upstream_response"] = body_json(*x.upstream_response);
  if (x.request.size() > kBodyLimit || x.response.size() > kBodyLimit) o["truncated"] = true;
  // Moved into the value save() takes: bound as it is, the object (bodies of up to 8 MiB each)
  // would be copied whole.
  save(data_dir, x.host, x.method, x.status, x.path, bj::value(std::move(o)));
} catch (...) {
}

void write_error(const fs::path& data_dir, std::string_view host, std::string_view method, std::string_view path,
                 std::uint16_t status, const Headers& response_headers, std::string_view body) try {
  bj::object o;
  o["host"] = host;
  o["method"] = method;
  o["path"] = cut_query(path);
  o["status"] = status;
  o["response_headers"] = headers_json(response_headers);
  o["response"] = body_json(body);
  o["kind"] = "error";
  save(data_dir, host, method, status, path, bj::value(std::move(o)));
} catch (...) {
}

void write_value(const fs::path& data_dir, std::string_view host, std::string_view method, std::uint16_t status,
                 std::string_view path, const bj::value& value) try {
  const fs::path captures = data_dir / kCaptures;
  const std::string started = detail::stamp();
  const std::string name = std::string(kBrowserPrefix) + started.substr(0, 8);
  const fs::path folder = captures / name;
  if (!make_dirs(folder)) return;
  std::lock_guard lock(browser_mutex);
  std::error_code ec;
  if (!fs::exists(folder / kManifest, ec) && !ec) {
    bj::object manifest;
    manifest["id"] = name;
    manifest["started"] = started;
    manifest["source"] = "browser extension";
    manifest["exchanges"] = 0;
    manifest["errors"] = 0;
    (void)write_manifest(folder, manifest);
  }
  const std::uint64_t number = next_seq(folder);
  const auto size = write_file(folder / detail::file_name(number, host, method, status, path), value);
  if (!size) return;
  touch_manifest(folder, status);
  detail::prune_after_write(captures, true, *size);
} catch (...) {
}

}  // namespace kelp_proxy::capture
