#include "config/settings_yaml.h"

#include <boost/json/value.hpp>

#include "config/settings_json.h"
#include "config/yaml_emit.h"
#include "text/conf_reader.h"

namespace kelp_config {

kelp::expected<std::string, std::string> settings_to_yaml(const Settings& s) {
  auto v = settings_to_json(s);
  if (!v) return kelp::unexpected(v.error());
  return yaml_block(*v);
}

namespace {

namespace conf = kelp_text::conf;
using conf::Field;
using conf::read_into;
using conf::Status;
using conf::Value;

Status read_field(const Value& v, bool& out) { return read_into(conf::read_bool(v), out); }
Status read_field(const Value& v, std::uint16_t& out) { return read_into(conf::read_u16(v), out); }
Status read_field(const Value& v, std::uint32_t& out) { return read_into(conf::read_u32(v), out); }
Status read_field(const Value& v, std::uint64_t& out) { return read_into(conf::read_u64(v), out); }
Status read_field(const Value& v, std::string& out) { return read_into(conf::read_text(v), out); }
Status read_field(const Value& v, std::optional<std::string>& out) {
  return read_into(conf::read_optional_text(v, "a string"), out);
}
Status read_field(const Value& v, std::vector<std::string>& out) { return read_into(conf::read_text_list(v), out); }

Status read_field(const Value& v, std::optional<std::filesystem::path>& out) {
  auto text = conf::read_optional_text(v, "path string");
  if (!text) return kelp::make_unexpected(std::move(text.error()));
  if (*text)
    out = std::filesystem::path(std::move(**text));
  else
    out.reset();
  return {};
}

Status read_field(const Value& v, kelp_platform::IpAddress& out) {
  if (auto s = v.open(); !s) return s;
  if (!v.is_scalar()) return kelp::make_unexpected(v.invalid_type("IP address"));
  auto ip = kelp_platform::IpAddress::parse(v.text());
  if (!ip) return kelp::make_unexpected(v.refuse("invalid IP address syntax"));
  out = *ip;
  return {};
}

Status read_field(const Value& v, std::map<std::string, bool, std::less<>>& out) {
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

// The legacy app keys: any value at all; the null forms leave them unset.
Status read_field(const Value& v, std::optional<AnyValue>& out) {
  if (auto s = v.open(); !s) return s;
  if (v.null_form()) {
    out.reset();
    return {};
  }
  if (v.kind() == conf::Kind::tagged || (!v.tag().empty() && v.found() == "enum")) {
    // A tagged value has no JSON form; keep the tag and, for a scalar, its text.
    boost::json::object o;
    o[v.tag()] = v.is_scalar() ? boost::json::value(v.text()) : boost::json::value(nullptr);
    out = AnyValue(std::move(o));
    return {};
  }
  auto j = conf::read_json(v);
  if (!j) return kelp::make_unexpected(std::move(j.error()));
  out = std::move(*j);
  return {};
}

template <class E>
  requires std::is_enum_v<E>
Status read_field(const Value& v, E& out) {
  auto i = conf::read_variant(v, enum_names(E{}));
  if (!i) return kelp::make_unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

Status read_section(const Value& v, ProxySettings& out);
Status read_section(const Value& v, AdminSettings& out);
Status read_section(const Value& v, Behavior& out);
Status read_section(const Value& v, Documents& out);
Status read_section(const Value& v, Provider& out);
Status read_section(const Value& v, Providers& out);
Status read_section(const Value& v, Network& out);
Status read_section(const Value& v, VaultSettings& out);
Status read_section(const Value& v, Logging& out);
Status read_section(const Value& v, AppSettings& out);
Status read_section(const Value& v, Interception& out);
Status read_section(const Value& v, Web& out);

#define KELP_FIELD(R, key) \
  Field<R> { #key, [](const Value& v, R& r) -> Status { return read_field(v, r.key); } }
#define KELP_SECTION(R, key) \
  Field<R> { #key, [](const Value& v, R& r) -> Status { return read_section(v, r.key); } }

template <class R, std::size_t N>
Status record(const Value& v, std::string_view expecting, const Field<R> (&fields)[N], R& out) {
  return conf::read_record<R>(v, expecting, fields, out);
}

Status read_section(const Value& v, ProxySettings& out) {
  static const Field<ProxySettings> f[] = {KELP_FIELD(ProxySettings, listen), KELP_FIELD(ProxySettings, port),
                                           KELP_FIELD(ProxySettings, allow_non_loopback),
                                           KELP_FIELD(ProxySettings, max_body_mb)};
  return record(v, "struct ProxySettings", f, out);
}

Status read_section(const Value& v, AdminSettings& out) {
  static const Field<AdminSettings> f[] = {KELP_FIELD(AdminSettings, port)};
  return record(v, "struct AdminSettings", f, out);
}

Status read_section(const Value& v, Behavior& out) {
  static const Field<Behavior> f[] = {
      KELP_FIELD(Behavior, mode),
      KELP_FIELD(Behavior, fail_closed),
      KELP_FIELD(Behavior, unsupported_content),
      KELP_FIELD(Behavior, restore_tool_arguments),
      KELP_FIELD(Behavior, placeholder_format),
      KELP_FIELD(Behavior, fuzzy_restore),
      {"explain_placeholders", [](const Value& v, Behavior& r) { return read_field(v, r.explain_placeholders); },
       false, "placeholder_hint"},
      KELP_FIELD(Behavior, placeholder_explanation)};
  return record(v, "struct Behavior", f, out);
}

Status read_section(const Value& v, Documents& out) {
  static const Field<Documents> f[] = {KELP_FIELD(Documents, enabled), KELP_FIELD(Documents, max_mb),
                                       KELP_FIELD(Documents, max_pages), KELP_FIELD(Documents, timeout_secs),
                                       KELP_FIELD(Documents, types)};
  return record(v, "struct Documents", f, out);
}

Status read_section(const Value& v, Provider& out) {
  static const Field<Provider> f[] = {
      KELP_FIELD(Provider, enabled),
      {"upstream", [](const Value& v, Provider& r) { return read_field(v, r.upstream); }, true},
      KELP_FIELD(Provider, connect_timeout_secs), KELP_FIELD(Provider, idle_timeout_secs)};
  // A provider that is given must say where it goes; only a provider left out gets a default.
  out = Provider{};
  return record(v, "struct Provider", f, out);
}

Status read_section(const Value& v, Providers& out) {
  static const Field<Providers> f[] = {KELP_SECTION(Providers, anthropic), KELP_SECTION(Providers, openai)};
  return record(v, "struct Providers", f, out);
}

Status read_section(const Value& v, Network& out) {
  static const Field<Network> f[] = {KELP_FIELD(Network, outbound_proxy), KELP_FIELD(Network, proxy_url),
                                     KELP_FIELD(Network, extra_ca_file)};
  return record(v, "struct Network", f, out);
}

Status read_section(const Value& v, VaultSettings& out) {
  static const Field<VaultSettings> f[] = {KELP_FIELD(VaultSettings, scope), KELP_FIELD(VaultSettings, ttl_days),
                                           KELP_FIELD(VaultSettings, ram_only),
                                           KELP_FIELD(VaultSettings, key_storage),
                                           KELP_FIELD(VaultSettings, key_file)};
  return record(v, "struct VaultSettings", f, out);
}

Status read_section(const Value& v, Logging& out) {
  static const Field<Logging> f[] = {KELP_FIELD(Logging, level), KELP_FIELD(Logging, activity_retention_days)};
  return record(v, "struct Logging", f, out);
}

Status read_section(const Value& v, AppSettings& out) {
  static const Field<AppSettings> f[] = {
      KELP_FIELD(AppSettings, start_at_login),     KELP_FIELD(AppSettings, start_hidden),
      KELP_FIELD(AppSettings, show_tray_icon),     KELP_FIELD(AppSettings, hide_dock_icon),
      KELP_FIELD(AppSettings, theme),              KELP_FIELD(AppSettings, advanced_settings),
      KELP_FIELD(AppSettings, show_recent_values), KELP_FIELD(AppSettings, recent_values_count),
      KELP_FIELD(AppSettings, check_for_updates),  KELP_FIELD(AppSettings, update_channel)};
  return record(v, "struct AppSettings", f, out);
}

Status read_section(const Value& v, Interception& out) {
  static const Field<Interception> f[] = {KELP_FIELD(Interception, enabled), KELP_FIELD(Interception, port),
                                          KELP_FIELD(Interception, hosts), KELP_FIELD(Interception, capture),
                                          KELP_FIELD(Interception, apps)};
  return record(v, "struct Interception", f, out);
}

Status read_section(const Value& v, Web& out) {
  static const Field<Web> f[] = {KELP_FIELD(Web, claude_ai), KELP_FIELD(Web, chatgpt_com)};
  return record(v, "struct Web", f, out);
}

Status read_settings(const Value& v, Settings& out) {
  static const Field<Settings> f[] = {
      KELP_FIELD(Settings, version),        KELP_SECTION(Settings, proxy),   KELP_SECTION(Settings, admin),
      KELP_SECTION(Settings, behavior),     KELP_SECTION(Settings, documents), KELP_SECTION(Settings, providers),
      KELP_SECTION(Settings, network),      KELP_SECTION(Settings, vault),   KELP_SECTION(Settings, logging),
      KELP_SECTION(Settings, app),          KELP_SECTION(Settings, interception), KELP_SECTION(Settings, web)};
  return record(v, "struct Settings", f, out);
}

#undef KELP_FIELD
#undef KELP_SECTION

}  // namespace

kelp::expected<Settings, std::string> settings_from_yaml(std::string_view text) {
  return conf::read_yaml<Settings>(text, read_settings);
}

}  // namespace kelp_config
