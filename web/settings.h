#pragma once
// The chat-website settings as one immutable snapshot per call, and what one web exchange
// contributes to the activity log before the host stamps and stores it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/outcome.h"
#include "config/settings.h"

namespace kelp_web::settings {

using kelp_config::Mode;
using kelp_config::Outcome;
using kelp_config::Unsupported;

// Built by the host from the configuration current at the call; never changes afterwards, so any
// thread may read it.
struct WebSettings {
  bool claude_site = true;   // web.claude_ai
  bool chatgpt_site = true;  // web.chatgpt_com
  Mode mode = Mode::redact;
  bool fail_closed = true;
  Unsupported unsupported_content = Unsupported::warn;
  bool explain_placeholders = false;
  std::optional<std::string> placeholder_explanation;
  bool capture = false;  // interception.capture
  bool documents_enabled = true;
  std::uint32_t max_document_mb = 25;

  static WebSettings from(const kelp_config::Settings& s);

  // The privacy note: the user's own text (trimmed) or the built-in one, with `example` in place
  // of every "{example}".
  std::string explanation(std::string_view example) const;

  // Whether `site` is, byte for byte, the domain of a chat site whose protection is switched on.
  bool protects(std::string_view site) const;
};

// "off", "audit", "redact": how the web protection records a mode.
std::string_view mode_text(Mode m);

// Values replaced per kind name, by kind name.
using KindCounts = std::map<std::string, std::uint64_t, std::less<>>;

struct Activity {
  std::string provider;  // the site's domain
  std::string route;     // "web_" with the site and call
  std::string mode;      // "off", "audit" or "redact"
  std::optional<std::string> error;
  KindCounts redacted;
  std::uint64_t restored = 0;
  std::uint64_t unknown_events = 0;
  std::uint64_t unsupported_parts = 0;
  std::uint64_t documents = 0;
  std::uint64_t document_pages = 0;
  std::optional<std::uint16_t> upstream_status;
  Outcome outcome = Outcome::sent;

  // A "sent" exchange with nothing counted.
  static Activity make(std::string provider, std::string route, std::string mode);

  friend bool operator==(const Activity&, const Activity&) = default;
};

}  // namespace kelp_web::settings
