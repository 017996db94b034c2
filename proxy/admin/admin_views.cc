#include "proxy/admin/admin_views.h"

#include <boost/json.hpp>

#include "config/settings_json.h"
#include "text/json.h"


namespace bj = boost::json;

namespace kelp_proxy::components {

namespace {
constexpr std::string_view kComponentVersion = "0.2.1";
}

std::string component_page(std::string_view pages, std::string_view name, std::string_view version) {
  while (pages.ends_with('/')) pages.remove_suffix(1);
  if (pages.empty()) return {};
  std::string url(pages);
  url.append("/").append(name).append("/").append(version);
  return url;
}

Component component(std::string_view name) {
  Component c;
  c.name = std::string(name);
  c.version = std::string(kComponentVersion);
  c.url = component_page(KELP_PACKAGE_PAGES, c.name, c.version);
  return c;
}

std::vector<Component> components() { return {component("kelp-engine"), component("kelp-vault")}; }

bj::object to_json(const Component& c) {
  bj::object o;
  o.emplace("name", c.name);
  o.emplace("version", c.version);
  o.emplace("checksum", c.checksum ? bj::value(*c.checksum) : bj::value(nullptr));
  o.emplace("url", c.url);
  return o;
}

bj::array to_json(const std::vector<Component>& list) {
  bj::array a;
  for (const Component& c : list) a.push_back(to_json(c));
  return a;
}

}  // namespace kelp_proxy::components

namespace kelp_proxy::admin {

namespace {

template <class T>
bj::value or_null(const std::optional<T>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

bj::array strings(const std::vector<std::string>& list) {
  bj::array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

// A settings record that cannot be written (it was read and validated, so this does not happen)
// shows as null rather than failing the whole answer.
bj::value settings_json(const kelp_config::Settings& s) {
  auto j = kelp_config::settings_to_json(s);
  return j ? std::move(*j) : bj::value(nullptr);
}

}  // namespace

bj::object to_json(const VaultView& v) {
  bj::object o;
  o.emplace("entries", v.entries);
  o.emplace("oldest_created_at", or_null(v.oldest_created_at));
  o.emplace("persistent", v.persistent);
  return o;
}

bj::object to_json(const StatusView& v) {
  bj::object o;
  o.reserve(28);
  o.emplace("version", v.version);
  o.emplace("components", components::to_json(v.components));
  bj::value status = kelp_proxy::to_json(v.status);
  for (auto& member : status.as_object()) o.emplace(member.key(), std::move(member.value()));
  bj::object endpoints;  // keys ascending
  const std::string port = std::to_string(v.gateway_port);
  endpoints.emplace("anthropic", "http://127.0.0.1:" + port + "/anthropic");
  endpoints.emplace("openai", "http://127.0.0.1:" + port + "/openai/v1");
  o.emplace("endpoints", std::move(endpoints));
  o.emplace("vault", to_json(v.vault));
  return o;
}

bj::object to_json(const ConfigView& v) {
  bj::object o;
  o.emplace("settings", settings_json(v.settings));
  o.emplace("locked", strings(v.locked));
  o.emplace("placeholder_explanation_default", v.placeholder_explanation_default);
  return o;
}

bj::object to_json(const RulesView& v) {
  bj::object o;
  o.emplace("rules", kelp_engine::rules_to_json(v.rules));
  o.emplace("effective", kelp_engine::rules_to_json(v.effective));
  o.emplace("locked", strings(v.locked));
  return o;
}

bj::object to_json(const TestMatch& v) {
  bj::object o;
  o.emplace("start", v.start);
  o.emplace("end", v.end);
  o.emplace("kind", v.kind);
  o.emplace("source", v.source);
  o.emplace("text", v.text);
  return o;
}

bj::object to_json(const TestResult& v) {
  bj::array matches;
  matches.reserve(v.matches.size());
  for (const TestMatch& m : v.matches) matches.push_back(to_json(m));
  bj::object o;
  o.emplace("matches", std::move(matches));
  o.emplace("redacted", v.redacted);
  o.emplace("restored", v.restored);
  return o;
}

bj::object to_json(const DictionaryImportResult& v) {
  bj::object o;
  o.emplace("rules", to_json(v.rules));
  o.emplace("added", v.added);
  o.emplace("skipped", v.skipped);
  return o;
}

bj::object to_json(const VerifyResult& v) {
  bj::object o;
  o.emplace("provider", v.provider);
  o.emplace("ok", v.ok);
  o.emplace("status", or_null(v.status));
  o.emplace("latency_ms", v.latency_ms);
  o.emplace("message", v.message);
  return o;
}

bj::object to_json(const NerView& v) {
  bj::object o;
  o.emplace("install", kelp_ner::install::to_json(v.install));
  o.emplace("job", kelp_proxy::to_json(v.job));
  o.emplace("enabled", v.enabled);
  o.emplace("loaded", v.loaded);
  o.emplace("error", or_null(v.error));
  return o;
}

bj::object to_json(const FileTypeView& v) {
  bj::object o;
  o.emplace("id", v.id);
  o.emplace("name", v.name);
  o.emplace("extensions", strings(v.extensions));
  o.emplace("group", v.group);
  o.emplace("default_enabled", v.default_enabled);
  o.emplace("enabled", v.enabled);
  o.emplace("status", v.status);
  return o;
}

bj::object to_json(const DocsView& v) {
  bj::array types;
  types.reserve(v.types.size());
  for (const FileTypeView& t : v.types) types.push_back(to_json(t));
  bj::object o;
  o.emplace("install", kelp_docs::install::to_json(v.install));
  o.emplace("job", kelp_proxy::to_json(v.job));
  o.emplace("enabled", v.enabled);
  o.emplace("loaded", v.loaded);
  o.emplace("types", std::move(types));
  return o;
}

bj::object to_json(const CertStatus& v) {
  bj::object o;
  o.emplace("supported", v.supported);
  o.emplace("installed", v.installed);
  o.emplace("trusted", v.trusted);
  o.emplace("enabled", v.enabled);
  o.emplace("port", v.port);
  o.emplace("common_name", or_null(v.common_name));
  o.emplace("message", v.message);
  o.emplace("capture", v.capture);
  o.emplace("capture_dir", v.capture_dir);
  return o;
}

bj::object converted_view(const kelp_docs::Converted& c) {
  bj::object o;
  o.emplace("markdown", c.markdown);
  o.emplace("pages", c.pages);
  o.emplace("scanned_pages", c.scanned_pages);
  o.emplace("images_dropped", c.images_dropped);
  return o;
}

template <class View>
std::string write(const View& v) {
  return kelp_text::json::write(to_json(v));
}

template std::string write(const StatusView&);
template std::string write(const VaultView&);
template std::string write(const ConfigView&);
template std::string write(const RulesView&);
template std::string write(const TestResult&);
template std::string write(const DictionaryImportResult&);
template std::string write(const VerifyResult&);
template std::string write(const NerView&);
template std::string write(const DocsView&);
template std::string write(const CertStatus&);

}  // namespace kelp_proxy::admin
