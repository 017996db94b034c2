#pragma once
// Capture files: what the interception saw, exchange by exchange, written as JSON below the
// folder "captures" of the data directory, so that a person can compare what a desktop chat app
// sent, what went to the provider after redaction, what came back and what the app received.
//
// Layout of "captures": the file "current" naming the launch being captured; one folder per app
// launch through Kelp with its "manifest.json" and one file per exchange or error; "unscoped"
// for files written while no launch is current; one "browser-YYYYMMDD" folder per UTC day for the
// browser extension's records. Each side (launches, browser) is pruned back to 200 MiB after
// every write: other launches and days first, then loose files, and only then the oldest files
// of the current launch and of today's browser folder (which are never removed themselves).
//
// Captures hold chat text before redaction: folders are private (0700), files 0600, never written
// through a symbolic link. A file takes its name only once it is whole; captures are diagnostics
// and are not flushed to the disk. Every operation is best effort: none reports an error or changes the
// exchange it records; a failure only means a file is not written. Safe from any thread.
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"

namespace kelp_proxy::capture {

using kelp_net::Headers;

// No more than this much of any body is looked at or stored.
inline constexpr std::size_t kBodyLimit = 8'388'608;
// Each side of the capture folder is pruned back to this many bytes.
inline constexpr std::uint64_t kSideLimit = 209'715'200;

// One exchange to write; it refers to what it names without owning it.
struct CapturedExchange {
  std::string_view host;  // the host the app asked to reach
  std::string_view method;
  std::string_view path;  // may carry a query, which is never stored
  const Headers& request_headers;
  const Headers& response_headers;
  std::string_view request;   // as the app sent it
  std::string_view response;  // as the app received it
  std::optional<std::string_view> upstream_request = std::nullopt;   // as sent to the provider
  std::optional<std::string_view> upstream_response = std::nullopt;  // as the provider answered
  std::uint16_t status = 0;
};

// A fresh launch folder for the app `name` made current; its id ("claude-20250307T142501-3fa9"),
// or none when its folder, manifest or the file "current" could not be written (the earlier
// launch then stays current).
std::optional<std::string> begin_named_launch(const std::filesystem::path& data_dir, std::string_view name);
// No launch is current any more; new files go to "unscoped".
void end_launch(const std::filesystem::path& data_dir);
// The current launch's folder, or none when "current" is missing, unreadable, blank or does not
// hold a launch id.
std::optional<std::filesystem::path> current_dir(const std::filesystem::path& data_dir);

// One exchange file in the current launch's folder (or "unscoped").
void write_exchange(const std::filesystem::path& data_dir, const CapturedExchange& exchange);
// One error file: the answer only, nothing of the request.
void write_error(const std::filesystem::path& data_dir, std::string_view host, std::string_view method,
                 std::string_view path, std::uint16_t status, const Headers& response_headers,
                 std::string_view body);
// One browser-extension record, written as given, in today's browser folder.
void write_value(const std::filesystem::path& data_dir, std::string_view host, std::string_view method,
                 std::uint16_t status, std::string_view path, const boost::json::value& value);

// {"text": ...} for valid UTF-8 without control characters other than tab, LF and CR (DEL and C1
// count as control), else {"base64": ...}; only the first kBodyLimit bytes.
boost::json::object body_json(std::string_view bytes);
// The same for bytes already in a JSON string, which becomes the text without a copy.
boost::json::object body_json(boost::json::string bytes);
// One member per lower-cased name with its kept values joined by ", "; credentials (cookie,
// set-cookie, authorization, proxy-authorization, x-api-key), names that are not visible ASCII
// and values with bytes outside visible ASCII and tab are left out.
boost::json::object headers_json(const Headers& headers);

// The pieces of a capture's name, exposed for tests and fuzzing.
namespace detail {
// "{:04}{:02}{:02}T{:02}{:02}{:02}" of the UTC time `seconds` after the epoch (negative: 0).
std::string stamp(std::int64_t seconds);
std::string stamp();
// A-Z, a-z (lower-cased) and 0-9 of the first 16 characters; "app" when none.
std::string name_slug(std::string_view name);
// Whether `text` has the form of a launch id: name slug, "-", stamp, "-", 4 lower-case hex digits.
bool is_launch_id(std::string_view text);
// One safe file-name piece: query cut, last path segment, at most 40 characters, anything but
// A-Z, a-z, 0-9, "-" and "_" as "_"; "req" when empty.
std::string slug(std::string_view text);
// "anthropic", "assets", "claude", "chatgpt", "openai", or the normalized host without its port.
std::string site_word(std::string_view host);
// "0003-20250307T142501-POST-claude-200-completion.json".
std::string file_name(std::uint64_t seq, std::string_view host, std::string_view method, std::uint16_t status,
                      std::string_view path);
// Brings one side of `captures` back to kSideLimit bytes (or `limit`): its size afterwards, none
// when it could not be listed.
std::optional<std::uint64_t> prune_to(const std::filesystem::path& captures, bool browser_side,
                                      std::uint64_t limit = kSideLimit);
// The pruning that follows a capture write of `written` bytes (its manifest aside). Between
// listings the process counts what it wrote on top of the size the last listing left: never less
// than the real size, since only Kelp writes captures. It lists and prunes only when that count
// would pass the limit, or when the last listing is a second old (catching up with files removed
// by hand).
void prune_after_write(const std::filesystem::path& captures, bool browser_side, std::uint64_t written,
                       std::uint64_t limit = kSideLimit);
}  // namespace detail

}  // namespace kelp_proxy::capture
