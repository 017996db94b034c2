#include "app/pages.h"

#include <cstdint>

#include "platform/read_file.h"
#include "proxy/admin/ui_assets/assets.h"

namespace kelp_app::pages {

namespace {

namespace assets = kelp_proxy::admin::ui_assets;
namespace fs = std::filesystem;

constexpr std::size_t kMaxFolderFile = 64u << 20;

std::string type_of(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  return "application/octet-stream";
}

// A relative path without "..", "." or empty segments: what a folder may serve.
bool safe(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t at = 0;
  while (at <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string_view seg = rel.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    at = end + 1;
  }
  return rel.find('\0') == std::string_view::npos;
}

std::optional<Page> from_folder(const fs::path& folder, std::string_view rel) {
  if (!safe(rel)) return std::nullopt;
  auto body = kelp_platform::read_regular_file(folder / rel, kMaxFolderFile);
  if (!body) return std::nullopt;
  return Page{type_of(rel), std::move(*body)};
}

std::optional<Page> from_program(std::string_view rel) {
  for (const assets::Asset& a : assets::all()) {
    if (a.path != rel) continue;
    auto body = assets::decoded(a);
    if (!body) return std::nullopt;
    return Page{std::string(a.type), std::move(*body)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Page> find(std::string_view path, const std::optional<fs::path>& folder) {
  std::string_view rel = path;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty()) rel = "index.html";
  auto get = [&](std::string_view p) { return folder ? from_folder(*folder, p) : from_program(p); };
  if (auto page = get(rel)) return page;
  if (rel.starts_with("assets/")) return std::nullopt;
  return get("index.html");
}

std::string_view csp() { return assets::csp(); }

}  // namespace kelp_app::pages
