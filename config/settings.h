#pragma once
// The user's settings (config.yaml): one version number and twelve sections, with their defaults
// and the small operations several callers share. A Settings value is immutable once built; a
// change makes a new one.
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/hosts.h"
#include "platform/expected.h"
#include "platform/ip_address.h"

namespace kelp_config {

// Enumerations: each is written and read as one of its lower-case strings, in declaration order;
// the first is the default.
enum class Mode : std::uint8_t { redact, audit, off };
enum class Unsupported : std::uint8_t { warn, block, pass };
enum class Scope : std::uint8_t { profile, conversation };
enum class KeyStorage : std::uint8_t { keychain, file };
enum class LogLevel : std::uint8_t { counts, debug };
enum class Theme : std::uint8_t { system, light, dark };
enum class OutboundProxy : std::uint8_t { system, none, custom };

// The strings of an enumeration, in declaration order (pass any value of it).
std::span<const std::string_view> enum_names(Mode);
std::span<const std::string_view> enum_names(Unsupported);
std::span<const std::string_view> enum_names(Scope);
std::span<const std::string_view> enum_names(KeyStorage);
std::span<const std::string_view> enum_names(LogLevel);
std::span<const std::string_view> enum_names(Theme);
std::span<const std::string_view> enum_names(OutboundProxy);

template <class E>
std::string_view to_string(E e) {
  return enum_names(E{})[static_cast<std::size_t>(e)];
}
// Exact, case-sensitive match of one of the strings.
template <class E>
std::optional<E> enum_from_string(std::string_view s) {
  const auto names = enum_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

// A value the legacy app keys hold whatever its type; kept and compared, never written.
using AnyValue = boost::json::value;

// Paths compare by their components: repeated separators, a trailing separator and "." components
// (other than a leading one) do not count; nothing is resolved on the file system.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

struct ProxySettings {
  kelp_platform::IpAddress listen = kelp_platform::IpAddress::v4(127, 0, 0, 1);
  std::uint16_t port = 8787;
  bool allow_non_loopback = false;
  std::uint32_t max_body_mb = 32;
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct AdminSettings {
  std::uint16_t port = 8788;
  friend bool operator==(const AdminSettings&, const AdminSettings&) = default;
};

// The built-in privacy note; "{example}" marks where a sample placeholder goes.
extern const std::string_view kDefaultPlaceholderExplanation;

struct Behavior {
  Mode mode = Mode::redact;
  bool fail_closed = true;
  Unsupported unsupported_content = Unsupported::warn;
  bool restore_tool_arguments = true;
  std::string placeholder_format = "[{TYPE}_{N}]";
  bool fuzzy_restore = false;
  bool explain_placeholders = false;  // also read under its old name placeholder_hint
  std::optional<std::string> placeholder_explanation;

  // The privacy note: the custom text (trimmed) or the built-in one, with every "{example}"
  // replaced by `example`.
  std::string privacy_note(std::string_view example) const;
  friend bool operator==(const Behavior&, const Behavior&) = default;
};

struct Documents {
  bool enabled = true;
  std::uint32_t max_mb = 25;
  std::uint32_t max_pages = 100;
  std::uint32_t timeout_secs = 15;
  std::map<std::string, bool, std::less<>> types;  // by file-type id, in byte order

  // Whether documents of type `id` are read: never when documents are off, else the listed
  // switch, else the type's own default.
  bool type_enabled(std::string_view id, bool default_on) const;
  friend bool operator==(const Documents&, const Documents&) = default;
};

struct Provider {
  bool enabled = true;
  std::string upstream;
  std::uint64_t connect_timeout_secs = 10;
  std::uint64_t idle_timeout_secs = 600;
  friend bool operator==(const Provider&, const Provider&) = default;
};

struct Providers {
  Provider anthropic{true, std::string(kAnthropicUpstream)};
  Provider openai{true, std::string(kOpenAiUpstream)};
  friend bool operator==(const Providers&, const Providers&) = default;
};

struct Network {
  OutboundProxy outbound_proxy = OutboundProxy::system;
  std::optional<std::string> proxy_url;
  std::optional<std::filesystem::path> extra_ca_file;
  friend bool operator==(const Network& a, const Network& b) {
    return a.outbound_proxy == b.outbound_proxy && a.proxy_url == b.proxy_url &&
           same_path(a.extra_ca_file, b.extra_ca_file);
  }
};

struct VaultSettings {
  Scope scope = Scope::profile;
  std::uint32_t ttl_days = 7;
  bool ram_only = false;
  KeyStorage key_storage = KeyStorage::keychain;
  std::optional<std::filesystem::path> key_file;  // unset: "vault.key" in the data directory
  friend bool operator==(const VaultSettings& a, const VaultSettings& b) {
    return a.scope == b.scope && a.ttl_days == b.ttl_days && a.ram_only == b.ram_only &&
           a.key_storage == b.key_storage && same_path(a.key_file, b.key_file);
  }
};

struct Logging {
  LogLevel level = LogLevel::counts;
  std::uint32_t activity_retention_days = 30;
  friend bool operator==(const Logging&, const Logging&) = default;
};

struct AppSettings {
  bool start_at_login = true;
  bool start_hidden = true;
  bool show_tray_icon = true;
  bool hide_dock_icon = false;
  Theme theme = Theme::system;
  bool advanced_settings = false;
  bool show_recent_values = false;
  std::uint32_t recent_values_count = 10;
  // Legacy keys: accepted when read, compared, never written.
  std::optional<AnyValue> check_for_updates;
  std::optional<AnyValue> update_channel;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The four host names interception decrypts by default: the Claude chat site, the Anthropic API,
// the ChatGPT site and OpenAI's web domain.
std::vector<std::string> default_interception_hosts();

struct Interception {
  bool enabled = false;
  std::uint16_t port = 8789;
  std::vector<std::string> hosts = default_interception_hosts();
  bool capture = false;
  std::vector<std::string> apps;  // "claude", "chatgpt"
  friend bool operator==(const Interception&, const Interception&) = default;
};

struct Web {
  bool claude_ai = true;
  bool chatgpt_com = true;
  friend bool operator==(const Web&, const Web&) = default;
};

struct Settings {
  std::uint32_t version = 1;
  ProxySettings proxy;
  AdminSettings admin;
  Behavior behavior;
  Documents documents;
  Providers providers;
  Network network;
  VaultSettings vault;
  Logging logging;
  AppSettings app;
  Interception interception;
  Web web;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// `hosts` with each default host it lacks (compared whole, ASCII case-insensitively) appended;
// the user's entries keep their order, case and repeats.
std::vector<std::string> merge_interception_hosts(std::vector<std::string> hosts);

// The host list for opening a desktop chat app through Kelp. Without a certificate that covers
// ChatGPT, opening "chatgpt" is refused and other apps keep `hosts` as they are.
[[nodiscard]] kelp::expected<std::vector<std::string>, std::string> hosts_for_desktop_open(
    std::string_view app, std::vector<std::string> hosts, bool covers_chatgpt);

// `apps` after the app `name` was opened with Kelp (on) or without it (off): listed once, at its
// first place when it was there already, else at the end; or removed everywhere.
std::vector<std::string> with_desktop_app(const std::vector<std::string>& apps, std::string_view name, bool on);

}  // namespace kelp_config
