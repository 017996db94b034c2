#pragma once
// The answers of the administration service. Every view is one JSON object whose keys come in a
// fixed order with every key present (an absent value is null), written compactly; the window,
// HTTP clients and the status stream all get this same text.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "docs/converted.h"
#include "docs/install.h"
#include "engine/rules_file.h"
#include "ner/install.h"
#include "proxy/core/jobs.h"
#include "proxy/core/stats.h"

namespace kelp_proxy::components {

// One of the system's own components as the status and the diagnostics list them.
struct Component {
  std::string name;
  std::string version;
  std::optional<std::string> checksum;  // SHA-256 of the published package, when known
  std::string url;                      // its page on the package registry; empty while unpublished
  friend bool operator==(const Component&, const Component&) = default;
};

// "{pages}/{name}/{version}", or empty when `pages` (the build's registry address) is: nothing
// points to a package that was never published.
std::string component_page(std::string_view pages, std::string_view name, std::string_view version);

// The entry of a component of ours: the fixed version, no checksum, its registry page.
Component component(std::string_view name);
// "kelp-engine" and "kelp-vault", in this order.
std::vector<Component> components();

boost::json::object to_json(const Component& c);
boost::json::array to_json(const std::vector<Component>& list);

}  // namespace kelp_proxy::components

namespace kelp_proxy::admin {

// The version the status and the diagnostics report.
inline constexpr std::string_view kVersion = "0.1.34";

struct VaultView {
  std::uint64_t entries = 0;
  std::optional<std::int64_t> oldest_created_at;  // seconds since the epoch
  bool persistent = false;
  friend bool operator==(const VaultView&, const VaultView&) = default;
};

struct StatusView {
  std::string version{kVersion};
  std::vector<components::Component> components;
  StatusSnapshot status;  // written inline, in its own key order
  std::uint16_t gateway_port = 0;  // written as the `endpoints` map
  VaultView vault;
};

struct ConfigView {
  kelp_config::Settings settings;
  std::vector<std::string> locked;
  std::string placeholder_explanation_default;
};

struct RulesView {
  kelp_engine::RulesFile rules;
  kelp_engine::RulesFile effective;
  std::vector<std::string> locked;
};

struct TestMatch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string kind;
  std::string source;  // "dictionary", "built-in", "regex: {name}", "name detection"
  std::string text;
  friend bool operator==(const TestMatch&, const TestMatch&) = default;
};

struct TestResult {
  std::vector<TestMatch> matches;
  std::string redacted;
  std::string restored;
};

struct DictionaryImportResult {
  RulesView rules;
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
};

struct VerifyResult {
  std::string provider;
  bool ok = false;
  std::optional<std::uint16_t> status;
  std::uint64_t latency_ms = 0;
  std::string message;
};

struct NerView {
  kelp_ner::install::InstallStatus install;
  DownloadJob job;
  bool enabled = false;
  bool loaded = false;
  std::optional<std::string> error;
};

struct FileTypeView {
  std::string id;
  std::string name;
  std::vector<std::string> extensions;
  std::string group;
  bool default_enabled = false;
  bool enabled = false;
  boost::json::object status;  // {"state": "ready"}, needs_install with its component, unavailable with its reason
};

struct DocsView {
  kelp_docs::install::DocsInstallStatus install;
  DownloadJob job;
  bool enabled = false;
  bool loaded = false;
  std::vector<FileTypeView> types;
};

struct CertStatus {
  bool supported = true;
  bool installed = false;
  bool trusted = false;
  bool enabled = false;
  std::uint16_t port = 0;
  std::optional<std::string> common_name;
  std::string message;
  bool capture = false;
  std::string capture_dir;
};

boost::json::object to_json(const VaultView& v);
boost::json::object to_json(const StatusView& v);
boost::json::object to_json(const ConfigView& v);
boost::json::object to_json(const RulesView& v);
boost::json::object to_json(const TestMatch& v);
boost::json::object to_json(const TestResult& v);
boost::json::object to_json(const DictionaryImportResult& v);
boost::json::object to_json(const VerifyResult& v);
boost::json::object to_json(const NerView& v);
boost::json::object to_json(const FileTypeView& v);
boost::json::object to_json(const DocsView& v);
boost::json::object to_json(const CertStatus& v);
// The test read's answer: markdown, pages, scanned_pages, images_dropped.
boost::json::object converted_view(const kelp_docs::Converted& c);

// A view's compact JSON text.
template <class View>
std::string write(const View& v);

}  // namespace kelp_proxy::admin
