#pragma once
// The window's IPC commands: a fixed registry of 34 names, each running one operation of the
// administration service (or of the system: links, file dialogs, the captures folder), on the
// calling thread ("main"), as a task of the async runtime ("task"; "pool" hands the work on to
// the blocking pool), or on a thread of its own ("thread": the dialogs and the system's opener,
// which wait on the user or on another program for as long as they take, and so must hold none
// of the runtime's threads, whose loops also serve the listeners). Replies are JSON: the result, or one JSON string with the text the window
// shows. After a failed start every command but the three that need no service answers the
// start-up text.
#include <boost/json/fwd.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "platform/expected.h"

namespace kelp_app::commands {

enum class Where { main, task, pool, thread };

struct Reply {
  bool ok = true;
  std::string json;  // the result, or the error text as a JSON string
};
using Respond = std::function<void(Reply)>;

// The registry's names in order, and where each runs.
struct Command {
  std::string_view name;
  Where where;
};
std::span<const Command> registry();

// Runs one call. A "main" command replies before this returns; the others reply later from the
// async runtime or their own thread. A name not in the registry, or an argument that is missing or does not decode,
// is refused without running anything. `args` is the call's argument object.
void dispatch(App& app, std::string_view name, const boost::json::value& args, Respond respond);

// Whether a link may be handed to the system's opener: 9 to 2,048 bytes, "https://" then an
// ASCII letter or digit, and no white space, control character or double quote anywhere.
bool is_web_link(std::string_view url);

// The system's opener (xdg-open) on `target`, waited for; the error is the text to show.
inline constexpr std::string_view kOpener = "/usr/bin/xdg-open";
kelp::expected<void, std::string> system_open(std::string_view target);

// Writes `contents` to `path` as its bytes, replacing a file there; "{path}: {system text}".
kelp::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace kelp_app::commands
