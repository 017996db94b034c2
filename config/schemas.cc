#include "config/schemas.h"

#include <boost/json.hpp>

#include "config/json_schema.h"
#include "config/policy.h"
#include "config/rules_store.h"
#include "config/settings.h"
#include "config/settings_json.h"
#include "engine/rules_file.h"
#include "engine/rules_schema.h"

namespace kelp_config {

namespace bj = boost::json;

using schema::EnumValue;
using schema::Generator;
using schema::Record;

namespace {

// The enumeration's values with their texts, in declaration order; `texts` pairs by position.
template <class E>
bj::object enum_schema(std::initializer_list<std::string_view> texts = {}) {
  auto names = enum_names(E{});
  std::vector<EnumValue> values;
  auto text = texts.begin();
  for (auto name : names) {
    values.push_back({name, text != texts.end() ? *text : std::string_view()});
    if (text != texts.end()) ++text;
  }
  return schema::enumeration(values);
}

// The default of every key comes from the default record, written in its JSON form.
const bj::object& section(const bj::object& defaults, std::string_view key) {
  return defaults.at(key).as_object();
}

bj::object proxy_schema(const bj::object& d) {
  Record r;
  r.key("listen", schema::ip(),
        "Address to listen on. Only loopback addresses are allowed unless\n`allow_non_loopback` is set.",
        d.at("listen"));
  r.key("port", schema::uint16(), {}, d.at("port"));
  r.key("allow_non_loopback", schema::boolean(), {}, d.at("allow_non_loopback"));
  r.key("max_body_mb", schema::uint32(), "Largest request body accepted, in megabytes.", d.at("max_body_mb"));
  return r.build();
}

bj::object admin_schema(const bj::object& d) {
  Record r;
  r.key("port", schema::uint16(), "Port of the admin API in headless mode. The desktop app uses IPC instead.",
        d.at("port"));
  return r.build();
}

bj::object behavior_schema(Generator& gen, const bj::object& d) {
  Record r;
  r.key("mode",
        gen.named("Mode",
                  [](Generator&) {
                    return enum_schema<Mode>({
                        "Replace matches before sending and restore them in replies.",
                        "Send traffic unchanged; only count what would have been redacted.",
                        "Pass traffic through untouched.",
                    });
                  }),
        {}, d.at("mode"));
  r.key("fail_closed", schema::boolean(),
        "If redaction fails, block the request instead of sending it unredacted.", d.at("fail_closed"));
  r.key("unsupported_content",
        gen.named("Unsupported",
                  [](Generator&) {
                    return enum_schema<Unsupported>({
                        "Send the request and flag it in the activity log.",
                        "Refuse the request with an error.",
                        "Send the request without a note.",
                    });
                  }),
        "What to do with images, files, audio and request shapes the proxy\ncannot inspect.",
        d.at("unsupported_content"));
  r.key("restore_tool_arguments", schema::boolean(),
        "Put real values back into tool-call arguments. Tools run on this\nmachine and usually need them.",
        d.at("restore_tool_arguments"));
  r.key("placeholder_format", schema::string(), "Template for placeholders. Must contain `{TYPE}` and `{N}`.",
        d.at("placeholder_format"));
  r.key("fuzzy_restore", schema::boolean(),
        "Also restore placeholders the model wrote slightly differently:\nanother case, spaces inside the "
        "brackets, Markdown escapes, or no\nbrackets at all.",
        d.at("fuzzy_restore"));
  r.key("explain_placeholders", schema::boolean(),
        "Tell the model what the placeholders are, at the start of the system\nprompt, whenever a request has "
        "redacted values. Without it, models\ntend to treat `[EMAIL_1]` as a blank and ask the user to fill it in.",
        d.at("explain_placeholders"));
  r.key("placeholder_explanation", schema::nullable(schema::string()),
        "The explanation, if not the built-in one. `{example}` becomes a\nplaceholder in the configured format, "
        "such as `[EMAIL_1]`.",
        d.at("placeholder_explanation"));
  return r.build();
}

bj::object documents_schema(const bj::object& d) {
  Record r;
  r.key("enabled", schema::boolean(),
        "Read attached PDFs and send their redacted text in their place. Needs\ndocument reading to be installed. "
        "A PDF that can't be read is handled\nas `behavior.unsupported_content` says.",
        d.at("enabled"));
  r.key("max_mb", schema::uint32(), "Largest PDF read, in megabytes.", d.at("max_mb"));
  r.key("max_pages", schema::uint32(), "Most pages read per PDF.", d.at("max_pages"));
  r.key("timeout_secs", schema::uint32(), "Longest time spent reading one PDF, in seconds.", d.at("timeout_secs"));
  r.key("types", schema::map_of(schema::boolean()),
        "File types switched on or off, by id (`pdf`, `text`, `data`, `code`).\nA type not listed uses its "
        "default. A file of a type that is off is\nhandled as `behavior.unsupported_content` says.",
        d.at("types"));
  return r.build(
      "Attached documents (PDFs, text files) read as text on this machine, so\ntheir content is redacted like "
      "the rest of the request.");
}

// `upstream` has no default: a provider written in the file must name it.
bj::object provider_schema(const bj::object& d) {
  Record r;
  r.key("enabled", schema::boolean(), {}, d.at("enabled"));
  r.required("upstream", schema::string(), "Base URL requests are forwarded to, e.g. a company gateway.");
  r.key("connect_timeout_secs", schema::uint64(), {}, d.at("connect_timeout_secs"));
  r.key("idle_timeout_secs", schema::uint64(), "Longest gap between two chunks of a streamed reply.",
        d.at("idle_timeout_secs"));
  return r.build();
}

bj::object providers_schema(Generator& gen, const bj::object& d) {
  auto provider = [&](Generator&) { return provider_schema(section(d, "anthropic")); };
  Record r;
  r.key("anthropic", gen.named("Provider", provider), {}, d.at("anthropic"));
  r.key("openai", gen.named("Provider", provider), {}, d.at("openai"));
  return r.build();
}

bj::object network_schema(Generator& gen, const bj::object& d) {
  Record r;
  r.key("outbound_proxy",
        gen.named("OutboundProxy",
                  [](Generator&) {
                    return enum_schema<OutboundProxy>(
                        {"Use the proxy from the environment (HTTPS_PROXY and NO_PROXY).", {}, {}});
                  }),
        {}, d.at("outbound_proxy"));
  r.key("proxy_url", schema::nullable(schema::string()), "Required when `outbound_proxy` is `custom`.",
        d.at("proxy_url"));
  r.key("extra_ca_file", schema::nullable(schema::string()),
        "Extra CA certificate (PEM) trusted for upstream TLS, e.g. for a\ncompany TLS-inspecting proxy.",
        d.at("extra_ca_file"));
  return r.build();
}

bj::object vault_schema(Generator& gen, const bj::object& d) {
  Record r;
  r.key("scope",
        gen.named("Scope",
                  [](Generator&) {
                    return enum_schema<Scope>({
                        "The same value gets the same placeholder everywhere. Best for prompt caching.",
                        "Each conversation gets its own placeholders.",
                    });
                  }),
        {}, d.at("scope"));
  r.key("ttl_days", schema::uint32(), "Entries unused for this many days are deleted.", d.at("ttl_days"));
  r.key("ram_only", schema::boolean(), "Keep nothing on disk. Placeholders can't be restored after a restart.",
        d.at("ram_only"));
  r.key("key_storage", gen.named("KeyStorage", [](Generator&) { return enum_schema<KeyStorage>(); }), {},
        d.at("key_storage"));
  r.key("key_file", schema::nullable(schema::string()),
        "Key file used when `key_storage` is `file`. Defaults to `vault.key`\nin the data directory.",
        d.at("key_file"));
  return r.build();
}

bj::object logging_schema(Generator& gen, const bj::object& d) {
  Record r;
  r.key("level",
        gen.named("LogLevel",
                  [](Generator&) {
                    return enum_schema<LogLevel>({
                        "Counts and metadata only.",
                        "Also logs redacted request bodies. Original values are never logged.",
                    });
                  }),
        {}, d.at("level"));
  r.key("activity_retention_days", schema::uint32(), {}, d.at("activity_retention_days"));
  return r.build();
}

// The legacy keys check_for_updates and update_channel, which loading still accepts, are left out:
// an editor should flag them.
bj::object app_schema(Generator& gen, const bj::object& d) {
  Record r;
  r.key("start_at_login", schema::boolean(), "Start the app when you log in.", d.at("start_at_login"));
  r.key("start_hidden", schema::boolean(), "When started at login, show only the tray or menu bar icon.",
        d.at("start_hidden"));
  r.key("show_tray_icon", schema::boolean(),
        "Show the tray (Windows, Linux) or menu bar (macOS) icon. If off,\nclosing the window quits the app.",
        d.at("show_tray_icon"));
  r.key("hide_dock_icon", schema::boolean(), "macOS: no Dock icon while the window is closed.",
        d.at("hide_dock_icon"));
  r.key("theme", gen.named("Theme", [](Generator&) { return enum_schema<Theme>(); }), {}, d.at("theme"));
  r.key("advanced_settings", schema::boolean(),
        "Show the screens and settings most people never need: providers,\nactivity, the vault, behavior details, "
        "custom regex, per-client setup\nnotes and traffic capture. Hidden settings still apply.",
        d.at("advanced_settings"));
  r.key("show_recent_values", schema::boolean(),
        "List the values live traffic matched most recently on the Dashboard:\nredacted ones with their "
        "placeholders, and in audit mode the ones sent\nunchanged. Kept in memory only, and only while this is on.",
        d.at("show_recent_values"));
  r.key("recent_values_count", schema::uint32(), "How many values that list keeps: 1 to 50.",
        d.at("recent_values_count"));
  return r.build();
}

bj::object interception_schema(const bj::object& d) {
  Record r;
  r.key("enabled", schema::boolean(), "Decrypt desktop-app HTTPS to the names in `hosts`. Stays off until setup.",
        d.at("enabled"));
  r.key("port", schema::uint16(), "Loopback port the desktop apps are pointed at. Not the gateway port.",
        d.at("port"));
  r.key("hosts", schema::array_of(schema::string()),
        "HTTPS names this proxy will decrypt. Every other name is tunneled.", d.at("hosts"));
  r.key("capture", schema::boolean(),
        "Write decrypted exchanges under the data directory, grouped by app\nlaunch. Off by default; the files "
        "contain chat content.",
        d.at("capture"));
  r.key("apps", schema::array_of(schema::string()),
        "Desktop apps the user opened through Kelp (\"claude\", \"chatgpt\"). Kelp\nwarns when one of them is "
        "running without its proxy flag, e.g. after\nthe app updated itself and reopened on its own.",
        d.at("apps"));
  return r.build(
      "Local interception of Claude and ChatGPT desktop apps on a loopback CONNECT\nport. The gateway on "
      "`proxy.port` is a separate listener and is not affected.");
}

bj::object web_schema(const bj::object& d) {
  Record r;
  r.key("claude_ai", schema::boolean(), "claude.ai in the browser.", d.at("claude_ai"));
  r.key("chatgpt_com", schema::boolean(), "chatgpt.com in the browser.", d.at("chatgpt_com"));
  return r.build(
      "Chat websites the browser extension protects. The extension sends what\nthe user types on these sites to "
      "Kelp, and Kelp redacts it before the site\nsends it on. A site that is off is left alone by the extension.");
}

bj::value config_document() {
  // The default settings hold no path, so writing them cannot fail.
  const bj::object defaults = settings_to_json(Settings{}).value().as_object();
  auto sec = [&](std::string_view key) -> const bj::object& { return section(defaults, key); };
  Generator gen;
  Record r;
  r.key("version", schema::uint32(), {}, defaults.at("version"));
  r.key("proxy", gen.named("ProxySettings", [&](Generator&) { return proxy_schema(sec("proxy")); }), {},
        defaults.at("proxy"));
  r.key("admin", gen.named("AdminSettings", [&](Generator&) { return admin_schema(sec("admin")); }), {},
        defaults.at("admin"));
  r.key("behavior", gen.named("Behavior", [&](Generator& g) { return behavior_schema(g, sec("behavior")); }), {},
        defaults.at("behavior"));
  r.key("documents", gen.named("Documents", [&](Generator&) { return documents_schema(sec("documents")); }), {},
        defaults.at("documents"));
  r.key("providers", gen.named("Providers", [&](Generator& g) { return providers_schema(g, sec("providers")); }),
        {}, defaults.at("providers"));
  r.key("network", gen.named("Network", [&](Generator& g) { return network_schema(g, sec("network")); }), {},
        defaults.at("network"));
  r.key("vault", gen.named("VaultSettings", [&](Generator& g) { return vault_schema(g, sec("vault")); }), {},
        defaults.at("vault"));
  r.key("logging", gen.named("Logging", [&](Generator& g) { return logging_schema(g, sec("logging")); }), {},
        defaults.at("logging"));
  r.key("app", gen.named("AppSettings", [&](Generator& g) { return app_schema(g, sec("app")); }),
        "Desktop app only; headless mode ignores this section.", defaults.at("app"));
  r.key("interception",
        gen.named("Interception", [&](Generator&) { return interception_schema(sec("interception")); }),
        "Desktop-app interception. Off until certificate setup, so existing\ngateway installs keep their current "
        "behavior.",
        defaults.at("interception"));
  r.key("web", gen.named("Web", [&](Generator&) { return web_schema(sec("web")); }),
        "Chat websites protected by the Kelp browser extension.", defaults.at("web"));
  return gen.root("Settings", r.build());
}

bj::value policy_document() {
  const Policy defaults;
  Generator gen;
  Record r;
  r.key("version", schema::uint32(), {}, defaults.version);
  r.key("lock", schema::any_map(),
        "Settings forced to a value, by dotted path: `behavior.mode: redact`.\nPaths starting with `rules.` lock "
        "parts of the rules file, such as\n`rules.detectors.email: on`.",
        bj::object());
  r.key("extra_rules", schema::nullable(schema::string()),
        "A rules file whose dictionary, regex rules and allowlist are added to the user's.", nullptr);
  return gen.root("Policy", r.build("The managed policy, written by an IT team. Read only for the app."));
}

}  // namespace

std::map<std::string, bj::value> schemas() {
  std::map<std::string, bj::value> out;
  out.emplace("config", config_document());
  bj::value rules = kelp_engine::rules_schema();
  set_allowlist_default(rules);
  out.emplace("rules", std::move(rules));
  out.emplace("policy", policy_document());
  return out;
}

}  // namespace kelp_config
