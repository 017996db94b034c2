#include "config/settings_fields.h"

#include <boost/json.hpp>
#include <array>
#include <span>
#include <type_traits>
#include <vector>

#include "text/conf_record.h"
#include "text/conf_scalars.h"
#include "text/unicode.h"

namespace kelp_config::settings_fields {

namespace {

namespace bj = boost::json;
namespace conf = kelp_text::conf;
using conf::Status;
using conf::Value;
using schema::Generator;
using Written = kelp::expected<bj::value, std::string>;

// ---- one key ----

// One key of a record R: how its value is read, written and shown in the schema.
template <class R>
struct Key {
  std::string_view name;
  std::string_view description;  // the schema's text; may be empty
  Status (*read)(const Value& v, R& record);
  Written (*write)(const R& record);  // none for a legacy key: read, compared, never written
  bj::object (*schema)(Generator& gen, const bj::value& default_value);
  bool required = false;  // a record that is given must give the key; no default in the schema
  std::string_view alias = {};  // an old name the key is still read under

  constexpr Key also_read_as(std::string_view old_name) const {
    Key k = *this;
    k.alias = old_name;
    return k;
  }
  constexpr Key without_default() const {
    Key k = *this;
    k.required = true;
    return k;
  }
  constexpr Key legacy() const {
    Key k = *this;
    k.write = nullptr;
    return k;
  }
};

// A record: its type name ("struct {type}" in refusals, its name in the schema), its text in the
// schema, its keys, and whether a record that is given starts afresh from R{} rather than from
// the defaults around it.
template <class R>
struct Desc;

// What most records are: without a text of their own, and read over the defaults around them.
struct Plain {
  static constexpr std::string_view description = {};
  static constexpr bool fresh = false;
};

template <class T>
concept Record = requires { Desc<T>::keys; };

template <class E>
struct EnumDesc;

// ---- what each type of value does ----

template <class T>
struct Type;

template <>
struct Type<bool> {
  static Status read(const Value& v, bool& out) { return conf::read_into(conf::read_bool(v), out); }
  static Written write(bool b) { return bj::value(b); }
  static bj::object schema(Generator&, const bj::value&) { return schema::boolean(); }
};

template <>
struct Type<std::uint16_t> {
  static Status read(const Value& v, std::uint16_t& out) { return conf::read_into(conf::read_u16(v), out); }
  static Written write(std::uint16_t n) { return bj::value(n); }
  static bj::object schema(Generator&, const bj::value&) { return schema::uint16(); }
};

template <>
struct Type<std::uint32_t> {
  static Status read(const Value& v, std::uint32_t& out) { return conf::read_into(conf::read_u32(v), out); }
  static Written write(std::uint32_t n) { return bj::value(n); }
  static bj::object schema(Generator&, const bj::value&) { return schema::uint32(); }
};

template <>
struct Type<std::uint64_t> {
  static Status read(const Value& v, std::uint64_t& out) { return conf::read_into(conf::read_u64(v), out); }
  static Written write(std::uint64_t n) { return bj::value(n); }
  static bj::object schema(Generator&, const bj::value&) { return schema::uint64(); }
};

template <>
struct Type<std::string> {
  static Status read(const Value& v, std::string& out) { return conf::read_into(conf::read_text(v), out); }
  static Written write(const std::string& s) { return bj::value(s); }
  static bj::object schema(Generator&, const bj::value&) { return schema::string(); }
};

template <>
struct Type<std::optional<std::string>> {
  static Status read(const Value& v, std::optional<std::string>& out) {
    return conf::read_into(conf::read_optional_text(v, "a string"), out);
  }
  static Written write(const std::optional<std::string>& s) {
    if (!s) return bj::value(nullptr);
    return bj::value(*s);
  }
  static bj::object schema(Generator&, const bj::value&) { return schema::nullable(schema::string()); }
};

template <>
struct Type<std::optional<std::filesystem::path>> {
  static Status read(const Value& v, std::optional<std::filesystem::path>& out) {
    auto text = conf::read_optional_text(v, "path string");
    if (!text) return kelp::make_unexpected(std::move(text.error()));
    if (*text)
      out = std::filesystem::path(std::move(**text));
    else
      out.reset();
    return {};
  }
  static Written write(const std::optional<std::filesystem::path>& p) {
    if (!p) return bj::value(nullptr);
    const std::string& text = p->native();
    if (!kelp_text::unicode::valid_utf8(text))
      return kelp::unexpected(std::string("path contains invalid UTF-8 characters"));
    return bj::value(text);
  }
  static bj::object schema(Generator&, const bj::value&) { return schema::nullable(schema::string()); }
};

template <>
struct Type<std::vector<std::string>> {
  static Status read(const Value& v, std::vector<std::string>& out) {
    return conf::read_into(conf::read_text_list(v), out);
  }
  static Written write(const std::vector<std::string>& list) {
    bj::array a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    return bj::value(std::move(a));
  }
  static bj::object schema(Generator&, const bj::value&) { return schema::array_of(schema::string()); }
};

template <>
struct Type<std::map<std::string, bool, std::less<>>> {
  static Status read(const Value& v, std::map<std::string, bool, std::less<>>& out) {
    std::map<std::string, bool, std::less<>> m;
    Status s = v.entries("a map", [&](const Value& key, const Value& value) -> Status {
      auto b = conf::read_bool(value);
      if (!b) return kelp::make_unexpected(std::move(b.error()));
      // A key given twice keeps its last value.
      m[std::string(key.text())] = *b;
      return {};
    });
    if (!s) return s;
    out = std::move(m);
    return {};
  }
  static Written write(const std::map<std::string, bool, std::less<>>& m) {
    bj::object o;
    o.reserve(m.size());
    for (const auto& [k, on] : m) o[k] = on;
    return bj::value(std::move(o));
  }
  static bj::object schema(Generator&, const bj::value&) { return schema::map_of(schema::boolean()); }
};

template <>
struct Type<kelp_platform::IpAddress> {
  static Status read(const Value& v, kelp_platform::IpAddress& out) {
    if (auto s = v.open(); !s) return s;
    // YAML: any scalar, read as its text; JSON: a string.
    if (!v.is_scalar() || (v.json() && v.kind() != conf::Kind::string))
      return kelp::make_unexpected(v.invalid_type("IP address"));
    auto ip = kelp_platform::IpAddress::parse(v.text());
    if (!ip) return kelp::make_unexpected(v.refuse("invalid IP address syntax"));
    out = *ip;
    return {};
  }
  static Written write(const kelp_platform::IpAddress& ip) { return bj::value(ip.to_string()); }
  static bj::object schema(Generator&, const bj::value&) { return schema::ip(); }
};

// The legacy app keys: any value at all; the null forms leave them unset.
template <>
struct Type<std::optional<AnyValue>> {
  static Status read(const Value& v, std::optional<AnyValue>& out) {
    if (auto s = v.open(); !s) return s;
    if (v.null_form()) {
      out.reset();
      return {};
    }
    if (v.kind() == conf::Kind::tagged || (!v.tag().empty() && v.found() == "enum")) {
      // A tagged value has no JSON form; keep the tag and, for a scalar, its text.
      bj::object o;
      o[v.tag()] = v.is_scalar() ? bj::value(v.text()) : bj::value(nullptr);
      out = AnyValue(std::move(o));
      return {};
    }
    auto j = conf::read_json(v);
    if (!j) return kelp::make_unexpected(std::move(j.error()));
    out = std::move(*j);
    return {};
  }
  static Written write(const std::optional<AnyValue>&) { return bj::value(nullptr); }  // never called
  static bj::object schema(Generator&, const bj::value&) { return {}; }                 // never called
};

template <class E>
  requires std::is_enum_v<E>
struct Type<E> {
  static Status read(const Value& v, E& out) {
    auto i = conf::read_variant(v, enum_names(E{}));
    if (!i) return kelp::make_unexpected(std::move(i.error()));
    out = static_cast<E>(*i);
    return {};
  }
  static Written write(E e) { return bj::value(bj::string(to_string(e))); }
  // The values with their texts, in declaration order.
  static bj::object schema(Generator& gen, const bj::value&) {
    return gen.named(EnumDesc<E>::name, [](Generator&) {
      std::vector<schema::EnumValue> values;
      const auto& texts = EnumDesc<E>::texts;
      auto text = texts.begin();
      for (const std::string_view name : enum_names(E{})) {
        values.push_back({name, text != texts.end() ? *text : std::string_view()});
        if (text != texts.end()) ++text;
      }
      return schema::enumeration(values);
    });
  }
};

template <Record R>
struct Type<R> {
  static Status read(const Value& v, R& out) {
    static const std::string expecting = "struct " + std::string(Desc<R>::type);
    static const std::vector<conf::FieldView> views = [] {
      std::vector<conf::FieldView> f;
      for (const Key<R>& k : Desc<R>::keys) f.push_back({k.name, k.alias, k.required, false});
      return f;
    }();
    if constexpr (Desc<R>::fresh) out = R{};
    conf::RecordOptions options;
    options.json_array = true;
    return conf::read_fields(v, expecting, views, options,
                             [&](std::size_t i, const Value& value) { return Desc<R>::keys[i].read(value, out); });
  }
  static Written write(const R& r) {
    bj::object o;
    o.reserve(std::size(Desc<R>::keys));
    for (const Key<R>& k : Desc<R>::keys) {
      if (!k.write) continue;
      auto value = k.write(r);
      if (!value) return value;
      o[k.name] = std::move(*value);
    }
    return bj::value(std::move(o));
  }
  // A named type, built from the defaults of the place where it is first met.
  static bj::object schema(Generator& gen, const bj::value& defaults) {
    return gen.named(Desc<R>::type, [&](Generator& g) { return members(g, defaults.as_object()); });
  }
  static bj::object members(Generator& gen, const bj::object& defaults) {
    schema::Record rec;
    for (const Key<R>& k : Desc<R>::keys) {
      if (!k.write) continue;  // legacy keys are left out: an editor should flag them
      if (k.required) {
        rec.required(k.name, k.schema(gen, nullptr), k.description);
      } else {
        const bj::value& d = defaults.at(k.name);
        rec.key(k.name, k.schema(gen, d), k.description, d);
      }
    }
    return rec.build(Desc<R>::description);
  }
};

// The key `name` of the member M.
template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Value = T;
};

template <auto M>
constexpr Key<typename MemberOf<M>::Record> key(std::string_view name, std::string_view description = {}) {
  using R = typename MemberOf<M>::Record;
  using T = typename MemberOf<M>::Value;
  return {name, description, [](const Value& v, R& r) { return Type<T>::read(v, r.*M); },
          [](const R& r) { return Type<T>::write(r.*M); },
          [](Generator& g, const bj::value& d) { return Type<T>::schema(g, d); }};
}

// ---- the enumerations ----

template <>
struct EnumDesc<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array<std::string_view, 3> texts = {
      "Replace matches before sending and restore them in replies.",
      "Send traffic unchanged; only count what would have been redacted.",
      "Pass traffic through untouched.",
  };
};

template <>
struct EnumDesc<Unsupported> {
  static constexpr std::string_view name = "Unsupported";
  static constexpr std::array<std::string_view, 3> texts = {
      "Send the request and flag it in the activity log.",
      "Refuse the request with an error.",
      "Send the request without a note.",
  };
};

template <>
struct EnumDesc<OutboundProxy> {
  static constexpr std::string_view name = "OutboundProxy";
  static constexpr std::array<std::string_view, 3> texts = {
      "Use the proxy from the environment (HTTPS_PROXY and NO_PROXY).", {}, {}};
};

template <>
struct EnumDesc<Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr std::array<std::string_view, 2> texts = {
      "The same value gets the same placeholder everywhere. Best for prompt caching.",
      "Each conversation gets its own placeholders.",
  };
};

template <>
struct EnumDesc<KeyStorage> {
  static constexpr std::string_view name = "KeyStorage";
  static constexpr std::array<std::string_view, 0> texts = {};
};

template <>
struct EnumDesc<LogLevel> {
  static constexpr std::string_view name = "LogLevel";
  static constexpr std::array<std::string_view, 2> texts = {
      "Counts and metadata only.",
      "Also logs redacted request bodies. Original values are never logged.",
  };
};

template <>
struct EnumDesc<Theme> {
  static constexpr std::string_view name = "Theme";
  static constexpr std::array<std::string_view, 0> texts = {};
};

// ---- the records ----

template <>
struct Desc<ProxySettings> : Plain {
  static constexpr std::string_view type = "ProxySettings";
  static constexpr Key<ProxySettings> keys[] = {
      key<&ProxySettings::listen>(
          "listen", "Address to listen on. Only loopback addresses are allowed unless\n`allow_non_loopback` is set."),
      key<&ProxySettings::port>("port"),
      key<&ProxySettings::allow_non_loopback>("allow_non_loopback"),
      key<&ProxySettings::max_body_mb>("max_body_mb", "Largest request body accepted, in megabytes."),
  };
};

template <>
struct Desc<AdminSettings> : Plain {
  static constexpr std::string_view type = "AdminSettings";
  static constexpr Key<AdminSettings> keys[] = {
      key<&AdminSettings::port>("port", "Port of the admin API in headless mode. The desktop app uses IPC instead."),
  };
};

template <>
struct Desc<Behavior> : Plain {
  static constexpr std::string_view type = "Behavior";
  static constexpr Key<Behavior> keys[] = {
      key<&Behavior::mode>("mode"),
      key<&Behavior::fail_closed>("fail_closed",
                                  "If redaction fails, block the request instead of sending it unredacted."),
      key<&Behavior::unsupported_content>(
          "unsupported_content",
          "What to do with images, files, audio and request shapes the proxy\ncannot inspect."),
      key<&Behavior::restore_tool_arguments>(
          "restore_tool_arguments",
          "Put real values back into tool-call arguments. Tools run on this\nmachine and usually need them."),
      key<&Behavior::placeholder_format>("placeholder_format",
                                         "Template for placeholders. Must contain `{TYPE}` and `{N}`."),
      key<&Behavior::fuzzy_restore>(
          "fuzzy_restore",
          "Also restore placeholders the model wrote slightly differently:\nanother case, spaces inside the "
          "brackets, Markdown escapes, or no\nbrackets at all."),
      key<&Behavior::explain_placeholders>(
          "explain_placeholders",
          "Tell the model what the placeholders are, at the start of the system\nprompt, whenever a request has "
          "redacted values. Without it, models\ntend to treat `[EMAIL_1]` as a blank and ask the user to fill it in.")
          .also_read_as("placeholder_hint"),
      key<&Behavior::placeholder_explanation>(
          "placeholder_explanation",
          "The explanation, if not the built-in one. `{example}` becomes a\nplaceholder in the configured format, "
          "such as `[EMAIL_1]`."),
  };
};

template <>
struct Desc<Documents> : Plain {
  static constexpr std::string_view type = "Documents";
  static constexpr std::string_view description =
      "Attached documents (PDFs, text files) read as text on this machine, so\ntheir content is redacted like "
      "the rest of the request.";
  static constexpr Key<Documents> keys[] = {
      key<&Documents::enabled>(
          "enabled",
          "Read attached PDFs and send their redacted text in their place. Needs\ndocument reading to be installed. "
          "A PDF that can't be read is handled\nas `behavior.unsupported_content` says."),
      key<&Documents::max_mb>("max_mb", "Largest PDF read, in megabytes."),
      key<&Documents::max_pages>("max_pages", "Most pages read per PDF."),
      key<&Documents::timeout_secs>("timeout_secs", "Longest time spent reading one PDF, in seconds."),
      key<&Documents::types>(
          "types",
          "File types switched on or off, by id (`pdf`, `text`, `data`, `code`).\nA type not listed uses its "
          "default. A file of a type that is off is\nhandled as `behavior.unsupported_content` says."),
  };
};

// A provider that is given must say where it goes; only a provider left out gets a default.
template <>
struct Desc<Provider> : Plain {
  static constexpr std::string_view type = "Provider";
  static constexpr bool fresh = true;
  static constexpr Key<Provider> keys[] = {
      key<&Provider::enabled>("enabled"),
      key<&Provider::upstream>("upstream", "Base URL requests are forwarded to, e.g. a company gateway.")
          .without_default(),
      key<&Provider::connect_timeout_secs>("connect_timeout_secs"),
      key<&Provider::idle_timeout_secs>("idle_timeout_secs", "Longest gap between two chunks of a streamed reply."),
  };
};

template <>
struct Desc<Providers> : Plain {
  static constexpr std::string_view type = "Providers";
  static constexpr Key<Providers> keys[] = {
      key<&Providers::anthropic>("anthropic"),
      key<&Providers::openai>("openai"),
  };
};

template <>
struct Desc<Network> : Plain {
  static constexpr std::string_view type = "Network";
  static constexpr Key<Network> keys[] = {
      key<&Network::outbound_proxy>("outbound_proxy"),
      key<&Network::proxy_url>("proxy_url", "Required when `outbound_proxy` is `custom`."),
      key<&Network::extra_ca_file>(
          "extra_ca_file",
          "Extra CA certificate (PEM) trusted for upstream TLS, e.g. for a\ncompany TLS-inspecting proxy."),
  };
};

template <>
struct Desc<VaultSettings> : Plain {
  static constexpr std::string_view type = "VaultSettings";
  static constexpr Key<VaultSettings> keys[] = {
      key<&VaultSettings::scope>("scope"),
      key<&VaultSettings::ttl_days>("ttl_days", "Entries unused for this many days are deleted."),
      key<&VaultSettings::ram_only>("ram_only",
                                    "Keep nothing on disk. Placeholders can't be restored after a restart."),
      key<&VaultSettings::key_storage>("key_storage"),
      key<&VaultSettings::key_file>(
          "key_file",
          "Key file used when `key_storage` is `file`. Defaults to `vault.key`\nin the data directory."),
  };
};

template <>
struct Desc<Logging> : Plain {
  static constexpr std::string_view type = "Logging";
  static constexpr Key<Logging> keys[] = {
      key<&Logging::level>("level"),
      key<&Logging::activity_retention_days>("activity_retention_days"),
  };
};

template <>
struct Desc<AppSettings> : Plain {
  static constexpr std::string_view type = "AppSettings";
  static constexpr Key<AppSettings> keys[] = {
      key<&AppSettings::start_at_login>("start_at_login", "Start the app when you log in."),
      key<&AppSettings::start_hidden>("start_hidden", "When started at login, show only the tray or menu bar icon."),
      key<&AppSettings::show_tray_icon>(
          "show_tray_icon",
          "Show the tray (Windows, Linux) or menu bar (macOS) icon. If off,\nclosing the window quits the app."),
      key<&AppSettings::hide_dock_icon>("hide_dock_icon", "macOS: no Dock icon while the window is closed."),
      key<&AppSettings::theme>("theme"),
      key<&AppSettings::advanced_settings>(
          "advanced_settings",
          "Show the screens and settings most people never need: providers,\nactivity, the vault, behavior details, "
          "custom regex, per-client setup\nnotes and traffic capture. Hidden settings still apply."),
      key<&AppSettings::show_recent_values>(
          "show_recent_values",
          "List the values live traffic matched most recently on the Dashboard:\nredacted ones with their "
          "placeholders, and in audit mode the ones sent\nunchanged. Kept in memory only, and only while this is on."),
      key<&AppSettings::recent_values_count>("recent_values_count", "How many values that list keeps: 1 to 50."),
      key<&AppSettings::check_for_updates>("check_for_updates").legacy(),
      key<&AppSettings::update_channel>("update_channel").legacy(),
  };
};

template <>
struct Desc<Interception> : Plain {
  static constexpr std::string_view type = "Interception";
  static constexpr std::string_view description =
      "Local interception of Claude and ChatGPT desktop apps on a loopback CONNECT\nport. The gateway on "
      "`proxy.port` is a separate listener and is not affected.";
  static constexpr Key<Interception> keys[] = {
      key<&Interception::enabled>("enabled",
                                  "Decrypt desktop-app HTTPS to the names in `hosts`. Stays off until setup."),
      key<&Interception::port>("port", "Loopback port the desktop apps are pointed at. Not the gateway port."),
      key<&Interception::hosts>("hosts", "HTTPS names this proxy will decrypt. Every other name is tunneled."),
      key<&Interception::capture>(
          "capture",
          "Write decrypted exchanges under the data directory, grouped by app\nlaunch. Off by default; the files "
          "contain chat content."),
      key<&Interception::apps>(
          "apps",
          "Desktop apps the user opened through Kelp (\"claude\", \"chatgpt\"). Kelp\nwarns when one of them is "
          "running without its proxy flag, e.g. after\nthe app updated itself and reopened on its own."),
  };
};

template <>
struct Desc<Web> : Plain {
  static constexpr std::string_view type = "Web";
  static constexpr std::string_view description =
      "Chat websites the browser extension protects. The extension sends what\nthe user types on these sites to "
      "Kelp, and Kelp redacts it before the site\nsends it on. A site that is off is left alone by the extension.";
  static constexpr Key<Web> keys[] = {
      key<&Web::claude_ai>("claude_ai", "claude.ai in the browser."),
      key<&Web::chatgpt_com>("chatgpt_com", "chatgpt.com in the browser."),
  };
};

template <>
struct Desc<Settings> : Plain {
  static constexpr std::string_view type = "Settings";
  static constexpr Key<Settings> keys[] = {
      key<&Settings::version>("version"),
      key<&Settings::proxy>("proxy"),
      key<&Settings::admin>("admin"),
      key<&Settings::behavior>("behavior"),
      key<&Settings::documents>("documents"),
      key<&Settings::providers>("providers"),
      key<&Settings::network>("network"),
      key<&Settings::vault>("vault"),
      key<&Settings::logging>("logging"),
      key<&Settings::app>("app", "Desktop app only; headless mode ignores this section."),
      key<&Settings::interception>(
          "interception",
          "Desktop-app interception. Off until certificate setup, so existing\ngateway installs keep their current "
          "behavior."),
      key<&Settings::web>("web", "Chat websites protected by the Kelp browser extension."),
  };
};

}  // namespace

Status read(const Value& v, Settings& out) { return Type<Settings>::read(v, out); }

kelp::expected<bj::value, std::string> to_json(const Settings& s) { return Type<Settings>::write(s); }

bj::object schema(Generator& gen) {
  // The default settings hold no path, so writing them cannot fail.
  const bj::value defaults = to_json(Settings{}).value();
  return Type<Settings>::members(gen, defaults.as_object());
}

}  // namespace kelp_config::settings_fields
