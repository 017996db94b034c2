#include "config/settings.h"

#include <algorithm>
#include <array>

#include "text/unicode.h"

namespace kelp_config {
namespace {

constexpr std::array<std::string_view, 3> kMode{"redact", "audit", "off"};
constexpr std::array<std::string_view, 3> kUnsupported{"warn", "block", "pass"};
constexpr std::array<std::string_view, 2> kScope{"profile", "conversation"};
constexpr std::array<std::string_view, 2> kKeyStorage{"keychain", "file"};
constexpr std::array<std::string_view, 2> kLogLevel{"counts", "debug"};
constexpr std::array<std::string_view, 3> kTheme{"system", "light", "dark"};
constexpr std::array<std::string_view, 3> kOutboundProxy{"system", "none", "custom"};

constexpr std::array<std::string_view, 4> kDefaultHosts{kClaudeDomain, kAnthropicApiHost, kChatGptDomain,
                                                        kOpenAiDomain};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::span<const std::string_view> enum_names(Mode) { return kMode; }
std::span<const std::string_view> enum_names(Unsupported) { return kUnsupported; }
std::span<const std::string_view> enum_names(Scope) { return kScope; }
std::span<const std::string_view> enum_names(KeyStorage) { return kKeyStorage; }
std::span<const std::string_view> enum_names(LogLevel) { return kLogLevel; }
std::span<const std::string_view> enum_names(Theme) { return kTheme; }
std::span<const std::string_view> enum_names(OutboundProxy) { return kOutboundProxy; }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (!a || !b) return !a && !b;
  return same_path(*a, *b);
}

const std::string_view kDefaultPlaceholderExplanation =
    "Privacy note: before this conversation reached you, a local privacy tool replaced sensitive values "
    "(email addresses, phone numbers, card numbers, names and similar) with placeholders such as {example}. "
    "Each placeholder stands for a real value the user did provide; it is not a blank to fill in, so don't "
    "ask for it. Write the placeholder exactly as it appears wherever the value belongs, and the user will "
    "see the real value in your reply. You can't see the hidden values, so if a request depends on their "
    "contents (for example a particular digit), say that the value is hidden for privacy. Reply in the "
    "user's language as usual.";

std::string Behavior::privacy_note(std::string_view example) const {
  std::string_view tmpl = kDefaultPlaceholderExplanation;
  if (placeholder_explanation) {
    const std::string_view custom = kelp_text::unicode::trim(*placeholder_explanation);
    if (!custom.empty()) tmpl = custom;
  }
  static constexpr std::string_view kMarker = "{example}";
  std::string out;
  out.reserve(tmpl.size() + example.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = tmpl.find(kMarker, at);
    if (hit == std::string_view::npos) break;
    out.append(tmpl, at, hit - at);
    out.append(example);
    at = hit + kMarker.size();
  }
  out.append(tmpl, at);
  return out;
}

bool Documents::type_enabled(std::string_view id, bool default_on) const {
  if (!enabled) return false;
  if (const auto it = types.find(id); it != types.end()) return it->second;
  return default_on;
}

std::vector<std::string> default_interception_hosts() { return {kDefaultHosts.begin(), kDefaultHosts.end()}; }

std::vector<std::string> merge_interception_hosts(std::vector<std::string> hosts) {
  const std::size_t own = hosts.size();
  for (const std::string_view d : kDefaultHosts) {
    const bool present =
        std::any_of(hosts.begin(), hosts.begin() + static_cast<std::ptrdiff_t>(own),
                    [&](const std::string& h) { return ascii_iequal(h, d); });
    if (!present) hosts.emplace_back(d);
  }
  return hosts;
}

kelp::expected<std::vector<std::string>, std::string> hosts_for_desktop_open(std::string_view app,
                                                                             std::vector<std::string> hosts,
                                                                             bool covers_chatgpt) {
  if (covers_chatgpt) return merge_interception_hosts(std::move(hosts));
  if (app == "chatgpt")
    return kelp::unexpected(std::string("The certificate does not cover ChatGPT. Set up the certificate first."));
  return hosts;
}

std::vector<std::string> with_desktop_app(const std::vector<std::string>& apps, std::string_view name, bool on) {
  std::vector<std::string> out;
  out.reserve(apps.size() + 1);
  bool placed = false;
  for (const std::string& a : apps) {
    if (a != name) {
      out.push_back(a);
    } else if (on && !placed) {
      out.push_back(a);
      placed = true;
    }
  }
  if (on && !placed) out.emplace_back(name);
  return out;
}

}  // namespace kelp_config
