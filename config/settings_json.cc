#include "config/settings_json.h"

#include <boost/json.hpp>
#include <limits>
#include <span>
#include <type_traits>

#include "config/value_text.h"
#include "text/conf_reader.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_config {
namespace bj = boost::json;

namespace {

// ---- writing ----

bj::value json_of(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return bj::value(*s);
}

kelp::expected<bj::value, std::string> json_of(const std::optional<std::filesystem::path>& p) {
  if (!p) return bj::value(nullptr);
  const std::string& text = p->native();
  if (!kelp_text::unicode::valid_utf8(text))
    return kelp::unexpected(std::string("path contains invalid UTF-8 characters"));
  return bj::value(text);
}

bj::array json_of(const std::vector<std::string>& list) {
  bj::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

template <class E>
bj::value json_enum(E e) {
  return bj::value(bj::string(to_string(e)));
}

bj::object json_of(const Provider& p) {
  bj::object o;
  o.reserve(4);
  o["enabled"] = p.enabled;
  o["upstream"] = p.upstream;
  o["connect_timeout_secs"] = p.connect_timeout_secs;
  o["idle_timeout_secs"] = p.idle_timeout_secs;
  return o;
}

// ---- reading ----

using Err = std::optional<std::string>;

std::string invalid_type(const bj::value& v, std::string_view expected) {
  std::string m = "invalid type: ";
  m += describe_json(v);
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_value(const bj::value& v, std::string_view expected) {
  std::string m = "invalid value: ";
  m += describe_json(v);
  m += ", expected ";
  m += expected;
  return m;
}

Err read(bool& out, bj::value& v) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.get_bool();
  return std::nullopt;
}

template <class T>
Err read_uint(T& out, bj::value& v, std::string_view name) {
  constexpr auto max = std::numeric_limits<T>::max();
  if (v.is_uint64()) {
    if (v.get_uint64() > max) return invalid_value(v, name);
    out = static_cast<T>(v.get_uint64());
    return std::nullopt;
  }
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return invalid_value(v, name);
    out = static_cast<T>(i);
    return std::nullopt;
  }
  return invalid_type(v, name);
}

Err read(std::uint16_t& out, bj::value& v) { return read_uint(out, v, "u16"); }
Err read(std::uint32_t& out, bj::value& v) { return read_uint(out, v, "u32"); }
Err read(std::uint64_t& out, bj::value& v) { return read_uint(out, v, "u64"); }

Err read(std::string& out, bj::value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out.assign(v.get_string().data(), v.get_string().size());
  return std::nullopt;
}

Err read(std::optional<std::string>& out, bj::value& v) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto e = read(s, v)) return e;
  out = std::move(s);
  return std::nullopt;
}

Err read(std::optional<std::filesystem::path>& out, bj::value& v) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, "path string");
  out = std::filesystem::path(std::string(v.get_string()));
  return std::nullopt;
}

Err read(kelp_platform::IpAddress& out, bj::value& v) {
  if (!v.is_string()) return invalid_type(v, "IP address");
  auto ip = kelp_platform::IpAddress::parse(v.get_string());
  if (!ip) return std::string("invalid IP address syntax");
  out = *ip;
  return std::nullopt;
}

Err read(std::vector<std::string>& out, bj::value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (bj::value& item : v.get_array()) {
    if (!item.is_string()) return invalid_type(item, "a string");
    list.emplace_back(item.get_string());
  }
  out = std::move(list);
  return std::nullopt;
}

Err read(std::map<std::string, bool, std::less<>>& out, bj::value& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, bool, std::less<>> m;
  for (auto& kv : v.get_object()) {
    if (!kv.value().is_bool()) return invalid_type(kv.value(), "a boolean");
    m[std::string(kv.key())] = kv.value().get_bool();
  }
  out = std::move(m);
  return std::nullopt;
}

Err read(std::optional<AnyValue>& out, bj::value& v) {
  if (v.is_null())
    out.reset();
  else
    out = std::move(v);
  return std::nullopt;
}

template <class E>
  requires std::is_enum_v<E>
Err read(E& out, bj::value& v) {
  const auto names = enum_names(E{});
  auto match = [&](std::string_view s) -> Err {
    if (auto e = enum_from_string<E>(s)) {
      out = *e;
      return std::nullopt;
    }
    return "unknown variant `" + std::string(s) + "`, expected " + kelp_text::conf::one_of(names);
  };
  if (v.is_string()) return match(v.get_string());
  if (v.is_object()) {
    auto& o = v.get_object();
    if (o.size() != 1) return invalid_value(v, "map with a single key");
    auto& kv = *o.begin();
    if (auto e = match(kv.key())) return e;
    if (!kv.value().is_null()) return invalid_type(kv.value(), "unit");
    return std::nullopt;
  }
  return invalid_type(v, "string or map");
}

// One key of a record: its name, its position in the array form (an alias shares the position
// of the key it stands for) and how its value is read.
template <class R>
struct FieldDef {
  std::string_view name;
  unsigned slot;
  Err (*read)(R&, bj::value&);
};

template <class R>
struct RecordDef {
  std::string_view type;  // "Behavior"
  std::span<const FieldDef<R>> fields;
  std::span<const std::string_view> names;  // every accepted key, in the order messages list them
  unsigned slots;
  int required = -1;  // the one slot without a default (a provider's upstream)
};

template <class R>
Err read_record(R& out, bj::value& v, const RecordDef<R>& def) {
  if (v.is_object()) {
    std::uint32_t seen = 0;
    for (auto& kv : v.get_object()) {
      const FieldDef<R>* f = nullptr;
      for (const auto& cand : def.fields)
        if (cand.name == kv.key()) {
          f = &cand;
          break;
        }
      if (f == nullptr)
        return "unknown field `" + std::string(kv.key()) + "`, expected " + kelp_text::conf::one_of(def.names);
      const std::uint32_t bit = 1u << f->slot;
      if (seen & bit) {
        // The name shown is the key the alias stands for.
        std::string_view canonical = f->name;
        for (const auto& cand : def.fields)
          if (cand.slot == f->slot) {
            canonical = cand.name;
            break;
          }
        return "duplicate field `" + std::string(canonical) + "`";
      }
      seen |= bit;
      if (auto e = f->read(out, kv.value())) return e;
    }
    if (def.required >= 0 && !(seen & (1u << def.required))) {
      for (const auto& cand : def.fields)
        if (cand.slot == static_cast<unsigned>(def.required))
          return "missing field `" + std::string(cand.name) + "`";
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    auto& a = v.get_array();
    const std::size_t n = a.size();
    for (unsigned slot = 0; slot < def.slots && slot < n; ++slot) {
      for (const auto& f : def.fields)
        if (f.slot == slot) {
          if (auto e = f.read(out, a[slot])) return e;
          break;
        }
    }
    if (def.required >= 0 && n <= static_cast<std::size_t>(def.required))
      return "invalid length " + std::to_string(def.required) + ", expected struct " + std::string(def.type) +
             " with " + std::to_string(def.slots) + " elements";
    if (n > def.slots) return "invalid length " + std::to_string(n) + ", expected fewer elements in array";
    return std::nullopt;
  }
  return invalid_type(v, "struct " + std::string(def.type));
}

#define KELP_FIELD(R, key, slot) \
  FieldDef<R> { #key, slot, [](R& r, bj::value& v) -> Err { return read(r.key, v); } }

Err read(ProxySettings& out, bj::value& v);
Err read(AdminSettings& out, bj::value& v);
Err read(Behavior& out, bj::value& v);
Err read(Documents& out, bj::value& v);
Err read(Provider& out, bj::value& v);
Err read(Providers& out, bj::value& v);
Err read(Network& out, bj::value& v);
Err read(VaultSettings& out, bj::value& v);
Err read(Logging& out, bj::value& v);
Err read(AppSettings& out, bj::value& v);
Err read(Interception& out, bj::value& v);
Err read(Web& out, bj::value& v);

template <class R, std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<FieldDef<R>, N>& fields) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = fields[i].name;
  return out;
}

template <class R, std::size_t N>
Err read_with(R& out, bj::value& v, std::string_view type, const std::array<FieldDef<R>, N>& fields,
              unsigned slots, int required = -1) {
  static const auto names = names_of(fields);
  return read_record(out, v, RecordDef<R>{type, fields, names, slots, required});
}

Err read(ProxySettings& out, bj::value& v) {
  static constexpr std::array fields{
      KELP_FIELD(ProxySettings, listen, 0), KELP_FIELD(ProxySettings, port, 1),
      KELP_FIELD(ProxySettings, allow_non_loopback, 2), KELP_FIELD(ProxySettings, max_body_mb, 3)};
  return read_with(out, v, "ProxySettings", fields, 4);
}

Err read(AdminSettings& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(AdminSettings, port, 0)};
  return read_with(out, v, "AdminSettings", fields, 1);
}

Err read(Behavior& out, bj::value& v) {
  static constexpr std::array fields{
      KELP_FIELD(Behavior, mode, 0),
      KELP_FIELD(Behavior, fail_closed, 1),
      KELP_FIELD(Behavior, unsupported_content, 2),
      KELP_FIELD(Behavior, restore_tool_arguments, 3),
      KELP_FIELD(Behavior, placeholder_format, 4),
      KELP_FIELD(Behavior, fuzzy_restore, 5),
      KELP_FIELD(Behavior, explain_placeholders, 6),
      FieldDef<Behavior>{"placeholder_hint", 6,
                         [](Behavior& r, bj::value& v) -> Err { return read(r.explain_placeholders, v); }},
      KELP_FIELD(Behavior, placeholder_explanation, 7)};
  return read_with(out, v, "Behavior", fields, 8);
}

Err read(Documents& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(Documents, enabled, 0), KELP_FIELD(Documents, max_mb, 1),
                                     KELP_FIELD(Documents, max_pages, 2), KELP_FIELD(Documents, timeout_secs, 3),
                                     KELP_FIELD(Documents, types, 4)};
  return read_with(out, v, "Documents", fields, 5);
}

Err read(Provider& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(Provider, enabled, 0), KELP_FIELD(Provider, upstream, 1),
                                     KELP_FIELD(Provider, connect_timeout_secs, 2),
                                     KELP_FIELD(Provider, idle_timeout_secs, 3)};
  // A provider that is given must say where it goes; only a provider left out gets a default.
  out = Provider{};
  return read_with(out, v, "Provider", fields, 4, 1);
}

Err read(Providers& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(Providers, anthropic, 0), KELP_FIELD(Providers, openai, 1)};
  return read_with(out, v, "Providers", fields, 2);
}

Err read(Network& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(Network, outbound_proxy, 0), KELP_FIELD(Network, proxy_url, 1),
                                     KELP_FIELD(Network, extra_ca_file, 2)};
  return read_with(out, v, "Network", fields, 3);
}

Err read(VaultSettings& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(VaultSettings, scope, 0), KELP_FIELD(VaultSettings, ttl_days, 1),
                                     KELP_FIELD(VaultSettings, ram_only, 2),
                                     KELP_FIELD(VaultSettings, key_storage, 3),
                                     KELP_FIELD(VaultSettings, key_file, 4)};
  return read_with(out, v, "VaultSettings", fields, 5);
}

Err read(Logging& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(Logging, level, 0), KELP_FIELD(Logging, activity_retention_days, 1)};
  return read_with(out, v, "Logging", fields, 2);
}

Err read(AppSettings& out, bj::value& v) {
  static constexpr std::array fields{
      KELP_FIELD(AppSettings, start_at_login, 0),     KELP_FIELD(AppSettings, start_hidden, 1),
      KELP_FIELD(AppSettings, show_tray_icon, 2),     KELP_FIELD(AppSettings, hide_dock_icon, 3),
      KELP_FIELD(AppSettings, theme, 4),              KELP_FIELD(AppSettings, advanced_settings, 5),
      KELP_FIELD(AppSettings, show_recent_values, 6), KELP_FIELD(AppSettings, recent_values_count, 7),
      KELP_FIELD(AppSettings, check_for_updates, 8),  KELP_FIELD(AppSettings, update_channel, 9)};
  return read_with(out, v, "AppSettings", fields, 10);
}

Err read(Interception& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(Interception, enabled, 0), KELP_FIELD(Interception, port, 1),
                                     KELP_FIELD(Interception, hosts, 2), KELP_FIELD(Interception, capture, 3),
                                     KELP_FIELD(Interception, apps, 4)};
  return read_with(out, v, "Interception", fields, 5);
}

Err read(Web& out, bj::value& v) {
  static constexpr std::array fields{KELP_FIELD(Web, claude_ai, 0), KELP_FIELD(Web, chatgpt_com, 1)};
  return read_with(out, v, "Web", fields, 2);
}

Err read(Settings& out, bj::value& v) {
  static constexpr std::array fields{
      KELP_FIELD(Settings, version, 0),   KELP_FIELD(Settings, proxy, 1),         KELP_FIELD(Settings, admin, 2),
      KELP_FIELD(Settings, behavior, 3),  KELP_FIELD(Settings, documents, 4),     KELP_FIELD(Settings, providers, 5),
      KELP_FIELD(Settings, network, 6),   KELP_FIELD(Settings, vault, 7),         KELP_FIELD(Settings, logging, 8),
      KELP_FIELD(Settings, app, 9),       KELP_FIELD(Settings, interception, 10), KELP_FIELD(Settings, web, 11)};
  return read_with(out, v, "Settings", fields, 12);
}

#undef KELP_FIELD

}  // namespace

kelp::expected<bj::value, std::string> settings_to_json(const Settings& s) {
  auto extra_ca = json_of(s.network.extra_ca_file);
  if (!extra_ca) return kelp::unexpected(extra_ca.error());
  auto key_file = json_of(s.vault.key_file);
  if (!key_file) return kelp::unexpected(key_file.error());

  bj::object root;
  root.reserve(12);
  root["version"] = s.version;
  {
    bj::object o;
    o.reserve(4);
    o["listen"] = s.proxy.listen.to_string();
    o["port"] = s.proxy.port;
    o["allow_non_loopback"] = s.proxy.allow_non_loopback;
    o["max_body_mb"] = s.proxy.max_body_mb;
    root["proxy"] = std::move(o);
  }
  root["admin"] = bj::object{{"port", s.admin.port}};
  {
    const Behavior& b = s.behavior;
    bj::object o;
    o.reserve(8);
    o["mode"] = json_enum(b.mode);
    o["fail_closed"] = b.fail_closed;
    o["unsupported_content"] = json_enum(b.unsupported_content);
    o["restore_tool_arguments"] = b.restore_tool_arguments;
    o["placeholder_format"] = b.placeholder_format;
    o["fuzzy_restore"] = b.fuzzy_restore;
    o["explain_placeholders"] = b.explain_placeholders;
    o["placeholder_explanation"] = json_of(b.placeholder_explanation);
    root["behavior"] = std::move(o);
  }
  {
    const Documents& d = s.documents;
    bj::object o;
    o.reserve(5);
    o["enabled"] = d.enabled;
    o["max_mb"] = d.max_mb;
    o["max_pages"] = d.max_pages;
    o["timeout_secs"] = d.timeout_secs;
    bj::object types;
    types.reserve(d.types.size());
    for (const auto& [k, on] : d.types) types[k] = on;
    o["types"] = std::move(types);
    root["documents"] = std::move(o);
  }
  root["providers"] = bj::object{{"anthropic", json_of(s.providers.anthropic)}, {"openai", json_of(s.providers.openai)}};
  {
    bj::object o;
    o.reserve(3);
    o["outbound_proxy"] = json_enum(s.network.outbound_proxy);
    o["proxy_url"] = json_of(s.network.proxy_url);
    o["extra_ca_file"] = std::move(*extra_ca);
    root["network"] = std::move(o);
  }
  {
    const VaultSettings& v = s.vault;
    bj::object o;
    o.reserve(5);
    o["scope"] = json_enum(v.scope);
    o["ttl_days"] = v.ttl_days;
    o["ram_only"] = v.ram_only;
    o["key_storage"] = json_enum(v.key_storage);
    o["key_file"] = std::move(*key_file);
    root["vault"] = std::move(o);
  }
  root["logging"] = bj::object{{"level", json_enum(s.logging.level)},
                               {"activity_retention_days", s.logging.activity_retention_days}};
  {
    const AppSettings& a = s.app;
    bj::object o;
    o.reserve(8);
    o["start_at_login"] = a.start_at_login;
    o["start_hidden"] = a.start_hidden;
    o["show_tray_icon"] = a.show_tray_icon;
    o["hide_dock_icon"] = a.hide_dock_icon;
    o["theme"] = json_enum(a.theme);
    o["advanced_settings"] = a.advanced_settings;
    o["show_recent_values"] = a.show_recent_values;
    o["recent_values_count"] = a.recent_values_count;
    root["app"] = std::move(o);
  }
  {
    const Interception& i = s.interception;
    bj::object o;
    o.reserve(5);
    o["enabled"] = i.enabled;
    o["port"] = i.port;
    o["hosts"] = json_of(i.hosts);
    o["capture"] = i.capture;
    o["apps"] = json_of(i.apps);
    root["interception"] = std::move(o);
  }
  root["web"] = bj::object{{"claude_ai", s.web.claude_ai}, {"chatgpt_com", s.web.chatgpt_com}};
  return bj::value(std::move(root));
}

kelp::expected<void, std::string> write_settings_json(const Settings& s, std::string& out) {
  auto v = settings_to_json(s);
  if (!v) return kelp::unexpected(v.error());
  kelp_text::json::write(*v, out);
  return {};
}

kelp::expected<Settings, std::string> settings_from_json(bj::value v) {
  Settings s;
  if (auto e = read(s, v)) return kelp::unexpected(std::move(*e));
  return s;
}

}  // namespace kelp_config
