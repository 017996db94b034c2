#pragma once
// The settings window's files for the desktop shell's own address scheme (kelp://app/...): the
// front-end the program carries, or, for front-end development and the shell's tests, the
// files of a folder named by KELP_UI_DIR. Every address that names no file and lies outside
// "assets/" answers index.html, so that the front-end's own routes ("/rules") load the app.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelp_app::pages {

struct Page {
  std::string type;
  std::string body;
};

// The file at `path` ("/", "/assets/app-X.js", "/rules"); none for a missing asset.
std::optional<Page> find(std::string_view path, const std::optional<std::filesystem::path>& folder);

// The pages' Content-Security-Policy (empty without a built front-end).
std::string_view csp();

}  // namespace kelp_app::pages
