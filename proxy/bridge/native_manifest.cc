#include "proxy/bridge/native_manifest.h"

#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "config/paths.h"
#include "platform/atomic_file.h"
#include "text/json.h"
#include "text/unicode.h"

#ifndef KELP_EXTENSION_IDS
#error "KELP_EXTENSION_IDS: the extension identifiers, separated by commas"
#endif

namespace kelp_proxy::native_host {

namespace {

namespace bj = boost::json;

constexpr std::string_view kIdsText = KELP_EXTENSION_IDS;

std::vector<std::string_view> split_ids() {
  std::vector<std::string_view> ids;
  std::string_view rest = kIdsText;
  while (!rest.empty()) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    if (comma > 0) ids.push_back(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return ids;
}

std::optional<std::string> file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void pretty(const bj::value& v, std::string& out, int level) {
  if (const bj::object* o = v.if_object()) {
    if (o->empty()) return out.append("{}"), void();
    out.append("{\n");
    bool first = true;
    for (const auto& m : *o) {
      if (!first) out.append(",\n");
      first = false;
      indent(out, level + 1);
      kelp_text::json::write_string(m.key(), out);
      out.append(": ");
      pretty(m.value(), out, level + 1);
    }
    out.append("\n");
    indent(out, level);
    out.append("}");
  } else if (const bj::array* a = v.if_array()) {
    if (a->empty()) return out.append("[]"), void();
    out.append("[\n");
    bool first = true;
    for (const auto& item : *a) {
      if (!first) out.append(",\n");
      first = false;
      indent(out, level + 1);
      pretty(item, out, level + 1);
    }
    out.append("\n");
    indent(out, level);
    out.append("]");
  } else {
    kelp_text::json::write(v, out);
  }
}

}  // namespace

std::span<const std::string_view> extension_ids() {
  static const std::vector<std::string_view> ids = split_ids();
  return ids;
}

bj::object manifest(std::string_view executable, std::span<const std::string_view> ids) {
  bj::object m;
  m["name"] = kHostName;
  m["description"] = kHostDescription;
  m["path"] = executable;
  m["type"] = "stdio";
  bj::array origins;
  for (const std::string_view id : ids) origins.emplace_back("chrome-extension://" + std::string(id) + "/");
  m["allowed_origins"] = std::move(origins);
  return m;
}

std::string manifest_bytes(const bj::object& manifest) {
  std::string out;
  pretty(manifest, out, 0);
  return out;
}

std::vector<BrowserDir> browser_dirs() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return {{"Chrome", base / "google-chrome"},
          {"Chrome Beta", base / "google-chrome-beta"},
          {"Edge", base / "microsoft-edge"},
          {"Brave", base / "BraveSoftware" / "Brave-Browser"},
          {"Chromium", base / "chromium"}};
}

std::vector<Installed> install(const std::filesystem::path& executable) {
  return install(executable, extension_ids(), browser_dirs());
}

std::vector<Installed> install(const std::filesystem::path& executable, std::span<const std::string_view> ids,
                               const std::vector<BrowserDir>& dirs) {
  // A manifest carries text only: a path that is not UTF-8 cannot be named in one.
  if (!kelp_text::unicode::valid_utf8(executable.native())) return {};
  const std::string bytes = manifest_bytes(manifest(executable.native(), ids));
  const std::string file_name = std::string(kHostName) + ".json";
  std::vector<Installed> done;
  for (const BrowserDir& d : dirs) {
    std::error_code ec;
    if (!std::filesystem::exists(d.root, ec) || ec) continue;  // the browser is not installed
    const std::filesystem::path folder = d.root / "NativeMessagingHosts";
    const std::filesystem::path target = folder / file_name;
    if (file_text(target) == bytes) {
      done.push_back({d.browser, target.string()});
      continue;
    }
    std::string error;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      error = ec.message();
    } else if (auto written = kelp_platform::replace_file(target, bytes, 0644); !written) {
      error = written.error().message();
    }
    if (!error.empty()) {
      spdlog::warn("could not register the browser extension host (browser: {}, error: {})", d.browser, error);
      continue;
    }
    done.push_back({d.browser, target.string()});
  }
  return done;
}

}  // namespace kelp_proxy::native_host
