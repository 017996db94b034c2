#include "app/commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/tray.h"
#include "app/window.h"
#include "platform/dirs.h"
#include "proxy/admin/admin_records.h"
#include "proxy/admin/admin_router.h"
#include "proxy/admin/admin_service.h"
#include "proxy/core/recent.h"
#include "text/json.h"
#include "text/unicode.h"

extern char** environ;

namespace kelp_app::commands {

namespace {

namespace net = boost::asio;
namespace bj = boost::json;
namespace admin = kelp_proxy::admin;
namespace fs = std::filesystem;

Reply ok(const bj::value& v) { return Reply{true, kelp_text::json::write(v)}; }
Reply fail(std::string_view text) {
  std::string out;
  kelp_text::json::write_string(text, out);
  return Reply{false, std::move(out)};
}

template <class T>
Reply answer(const admin::Answer<T>& a) {
  if (!a) return fail(a.error().message());
  return ok(admin::to_json(*a));
}

// The service, or the reply carrying the start-up text.
kelp::expected<Service, Reply> resolve(App& app) {
  auto state = app.state();
  if (!state) return kelp::make_unexpected(fail("Kelp is still starting"));
  if (const Service* s = state->service()) return *s;
  return kelp::make_unexpected(fail(*state->startup_error()));
}

// ---- arguments ----

struct Args {
  std::string_view command;
  const bj::object& object;

  Reply refuse(std::string_view key, std::string_view why) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why));
  }
  kelp::expected<const bj::value*, Reply> find(std::string_view key) const {
    const bj::value* v = object.if_contains(key);
    if (!v) return kelp::make_unexpected(refuse(key, "command " + std::string(command) + " missing required key " + std::string(key)));
    return v;
  }
};

std::string_view kind_of(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64: return "integer";
    case bj::kind::double_: return "floating point";
    case bj::kind::string: return "string";
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  return "value";
}

kelp::expected<bool, Reply> get_bool(const Args& a, std::string_view key) {
  auto v = a.find(key);
  if (!v) return kelp::make_unexpected(v.error());
  if (!(*v)->is_bool()) return kelp::make_unexpected(a.refuse(key, "invalid type: " + std::string(kind_of(**v)) + ", expected a boolean"));
  return (*v)->get_bool();
}

kelp::expected<std::string, Reply> get_string(const Args& a, std::string_view key) {
  auto v = a.find(key);
  if (!v) return kelp::make_unexpected(v.error());
  if (!(*v)->is_string()) return kelp::make_unexpected(a.refuse(key, "invalid type: " + std::string(kind_of(**v)) + ", expected a string"));
  return std::string((*v)->get_string());
}

template <class R>
kelp::expected<R, Reply> get_record(const Args& a, std::string_view key) {
  auto v = a.find(key);
  if (!v) return kelp::make_unexpected(v.error());
  auto r = admin::from_ipc<R>(**v);
  if (!r) return kelp::make_unexpected(a.refuse(key, r.error()));
  return std::move(*r);
}

// Shorthands for the bodies below: leave with the reply when a step did not give a value.
#define KELP_TRY(var, expr)                           \
  auto var = (expr);                                  \
  if (!var) return std::move(var.error())
#define KELP_CO_TRY(var, expr)                        \
  auto var = (expr);                                  \
  if (!var) co_return std::move(var.error())

// ---- commands answered on the calling thread ----

using MainFn = Reply (*)(App&, const Args&);
using TaskFn = net::awaitable<Reply> (*)(App&, std::string_view, bj::object);

Reply get_status(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return ok(admin::to_json((*s)->status()));
}

Reply set_running(App& app, const Args& a) {
  KELP_TRY(running, get_bool(a, "running"));
  KELP_TRY(s, resolve(app));
  (*s)->set_running(*running);
  tray::refresh(app);
  return ok(admin::to_json((*s)->status()));
}

Reply get_config(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return ok(admin::to_json((*s)->get_config()));
}

Reply patch_config(App& app, const Args& a) {
  KELP_TRY(patch, a.find("patch"));
  KELP_TRY(s, resolve(app));
  auto done = (*s)->patch_config(**patch);
  if (!done) return fail(done.error().message());
  apply_app_settings(app, done->settings.app);
  tray::refresh(app);
  return ok(admin::to_json(*done));
}

Reply get_rules(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return ok(admin::to_json((*s)->get_rules()));
}

Reply put_rules(App& app, const Args& a) {
  KELP_TRY(rules, get_record<admin::RulesBody>(a, "rules"));
  KELP_TRY(s, resolve(app));
  return answer((*s)->put_rules(std::move(rules->rules)));
}

Reply import_rules(App& app, const Args& a) {
  KELP_TRY(yaml, get_string(a, "yaml"));
  KELP_TRY(replace, get_bool(a, "replace"));
  KELP_TRY(s, resolve(app));
  return answer((*s)->import_rules(*yaml, *replace));
}

Reply export_rules(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return ok(bj::string((*s)->export_rules()));
}

Reply import_dictionary(App& app, const Args& a) {
  KELP_TRY(req, get_record<admin::DictionaryImport>(a, "req"));
  KELP_TRY(s, resolve(app));
  return answer((*s)->import_dictionary(*req));
}

Reply recent_matches(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return ok(kelp_proxy::to_json((*s)->recent_matches()));
}

Reply clear_vault(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  auto cleared = (*s)->vault_clear();
  if (!cleared) return fail(cleared.error().message());
  return ok(nullptr);
}

Reply export_diagnostics(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return ok((*s)->diagnostics());
}

Reply get_ner(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return ok(admin::to_json((*s)->ner_status()));
}

Reply ner_remove(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return answer((*s)->ner_remove());
}

Reply get_docs(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return ok(admin::to_json((*s)->docs_status()));
}

Reply docs_remove(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  return answer((*s)->docs_remove());
}

// ---- commands run as tasks ----

// A long rules test or activity query would hold the window's thread; they run as tasks.
net::awaitable<Reply> test_rules(App& app, std::string_view name, bj::object o) {
  const Args a{name, o};
  KELP_CO_TRY(req, get_record<admin::TestRequest>(a, "req"));
  KELP_CO_TRY(s, resolve(app));
  co_return answer((*s)->test_rules(*req));
}

net::awaitable<Reply> list_activity(App& app, std::string_view name, bj::object o) {
  const Args a{name, o};
  KELP_CO_TRY(filter, get_record<kelp_proxy::ActivityFilter>(a, "filter"));
  KELP_CO_TRY(s, resolve(app));
  auto rows = (*s)->activity(*filter);
  if (!rows) co_return fail(rows.error().message());
  bj::array out;
  out.reserve(rows->size());
  for (const kelp_proxy::ActivityRecord& row : *rows) out.push_back(kelp_proxy::to_json(row));
  co_return ok(out);
}

net::awaitable<Reply> export_activity_csv(App& app, std::string_view name, bj::object o) {
  const Args a{name, o};
  KELP_CO_TRY(filter, get_record<kelp_proxy::ActivityFilter>(a, "filter"));
  KELP_CO_TRY(s, resolve(app));
  auto csv = (*s)->activity_csv(*filter);
  if (!csv) co_return fail(csv.error().message());
  co_return ok(bj::string(*csv));
}

net::awaitable<Reply> verify_provider(App& app, std::string_view name, bj::object o) {
  const Args a{name, o};
  KELP_CO_TRY(req, get_record<admin::VerifyRequest>(a, "req"));
  KELP_CO_TRY(s, resolve(app));
  auto checked = co_await (*s)->verify(std::move(*req));
  co_return answer(checked);
}

net::awaitable<Reply> ner_download(App& app, std::string_view, bj::object) {
  KELP_CO_TRY(s, resolve(app));
  co_return answer((*s)->ner_download());
}

net::awaitable<Reply> docs_download(App& app, std::string_view, bj::object) {
  KELP_CO_TRY(s, resolve(app));
  co_return answer((*s)->docs_download());
}

net::awaitable<Reply> docs_read(App& app, std::string_view name, bj::object o) {
  const Args a{name, o};
  KELP_CO_TRY(req, get_record<admin::DocReadRequest>(a, "req"));
  KELP_CO_TRY(s, resolve(app));
  auto read = co_await (*s)->docs_read(std::move(*req));
  if (!read) co_return fail(read.error().message());
  co_return ok(admin::converted_view(*read));
}

net::awaitable<Reply> interception_status(App& app, std::string_view, bj::object) {
  KELP_CO_TRY(s, resolve(app));
  co_return ok(admin::to_json((*s)->interception_status()));
}

template <admin::Answer<admin::CertStatus> (admin::AdminService::*action)()>
net::awaitable<Reply> pooled(App& app, std::string_view, bj::object) {
  KELP_CO_TRY(s, resolve(app));
  auto done = co_await admin::block_admin(*s, [](admin::AdminService& service) { return (service.*action)(); });
  co_return answer(done);
}

// ---- commands run on a thread of their own ----

Reply reveal_captures(App& app, const Args&) {
  KELP_TRY(s, resolve(app));
  const fs::path dir = (*s)->interception_status().capture_dir;
  // Captures hold chat text: their folder is private whoever makes it first.
  if (const std::error_code ec = kelp_platform::make_private_dirs(dir)) return fail(dir.string() + ": " + ec.message());
  auto opened = system_open(dir.string());
  if (!opened) return fail(opened.error());
  return ok(nullptr);
}

Reply pick_file(App& app, const Args& a) {
  KELP_TRY(title, get_string(a, "title"));
  auto chosen = app.shell.pick_file(std::move(*title));
  if (!chosen) return ok(nullptr);
  const std::string path = chosen->string();
  // A changed path would name another file, or none.
  if (!kelp_text::unicode::valid_utf8(path))
    return fail(kelp_text::unicode::sanitize_utf8(path) + ": Kelp can only use a file whose path is valid UTF-8");
  return ok(bj::string(path));
}

Reply open_link(App&, const Args& a) {
  KELP_TRY(url, get_string(a, "url"));
  if (!is_web_link(*url)) return fail("not an https link: " + *url);
  auto opened = system_open(*url);
  if (!opened) return fail(opened.error());
  return ok(nullptr);
}

Reply save_text_file(App& app, const Args& a) {
  KELP_TRY(file_name, get_string(a, "name"));
  KELP_TRY(contents, get_string(a, "contents"));
  const SaveChoice choice = app.shell.choose_save_path(std::move(*file_name));
  if (choice.cancelled) return ok(false);
  auto written = write_text_file(choice.path, *contents);
  if (!written) return fail(written.error());
  return ok(true);
}

struct Entry {
  Command command;
  MainFn main = nullptr;
  TaskFn task = nullptr;
};

constexpr Entry main_entry(std::string_view name, MainFn fn) { return Entry{{name, Where::main}, fn, nullptr}; }
constexpr Entry thread_entry(std::string_view name, MainFn fn) { return Entry{{name, Where::thread}, fn, nullptr}; }
constexpr Entry task_entry(std::string_view name, TaskFn fn, Where where = Where::task) {
  return Entry{{name, where}, nullptr, fn};
}

using AS = admin::AdminService;
const Entry kEntries[] = {
    main_entry("get_status", get_status),
    main_entry("set_running", set_running),
    main_entry("get_config", get_config),
    main_entry("patch_config", patch_config),
    main_entry("get_rules", get_rules),
    main_entry("put_rules", put_rules),
    main_entry("import_rules", import_rules),
    main_entry("export_rules", export_rules),
    main_entry("import_dictionary", import_dictionary),
    task_entry("test_rules", test_rules),
    task_entry("list_activity", list_activity),
    task_entry("export_activity_csv", export_activity_csv),
    main_entry("recent_matches", recent_matches),
    main_entry("clear_vault", clear_vault),
    main_entry("export_diagnostics", export_diagnostics),
    task_entry("verify_provider", verify_provider),
    main_entry("get_ner", get_ner),
    task_entry("ner_download", ner_download),
    main_entry("ner_remove", ner_remove),
    main_entry("get_docs", get_docs),
    task_entry("docs_download", docs_download),
    main_entry("docs_remove", docs_remove),
    task_entry("docs_read", docs_read),
    task_entry("interception_status", interception_status),
    task_entry("interception_setup", pooled<&AS::interception_setup>, Where::pool),
    task_entry("interception_uninstall", pooled<&AS::interception_uninstall>, Where::pool),
    task_entry("interception_open", pooled<&AS::interception_open>, Where::pool),
    task_entry("interception_open_normal", pooled<&AS::interception_open_normal>, Where::pool),
    task_entry("interception_open_chatgpt", pooled<&AS::interception_open_chatgpt>, Where::pool),
    task_entry("interception_open_chatgpt_normal", pooled<&AS::interception_open_chatgpt_normal>, Where::pool),
    thread_entry("reveal_captures", reveal_captures),
    thread_entry("pick_file", pick_file),
    thread_entry("open_link", open_link),
    thread_entry("save_text_file", save_text_file),
};

Reply failed(std::exception_ptr e) {
  std::string why = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    why = ex.what();
  } catch (...) {
  }
  return fail("the command failed: " + why);
}

const std::vector<Command>& commands() {
  static const std::vector<Command> list = [] {
    std::vector<Command> out;
    for (const Entry& e : kEntries) out.push_back(e.command);
    return out;
  }();
  return list;
}

}  // namespace

std::span<const Command> registry() { return commands(); }

void dispatch(App& app, std::string_view name, const bj::value& args, Respond respond) {
  const Entry* entry = nullptr;
  for (const Entry& e : kEntries) {
    if (e.command.name == name) {
      entry = &e;
      break;
    }
  }
  if (!entry) return respond(fail("Command " + std::string(name) + " not found"));
  static const bj::object kNone;
  const bj::object& object = args.is_object() ? args.get_object() : kNone;
  if (entry->command.where == Where::main) return respond(entry->main(app, Args{entry->command.name, object}));
  if (entry->command.where == Where::thread) {
    std::thread([&app, entry, object = bj::object(object), respond = std::move(respond)] {
      Reply r;
      try {
        r = entry->main(app, Args{entry->command.name, object});
      } catch (...) {
        r = failed(std::current_exception());
      }
      respond(std::move(r));
    }).detach();
    return;
  }
  net::co_spawn(app.tasks, entry->task(app, entry->command.name, object),
                [respond = std::move(respond)](std::exception_ptr e, Reply r) {
                  if (e) return respond(failed(e));
                  respond(std::move(r));
                });
}

bool is_web_link(std::string_view url) {
  if (url.size() < 9 || url.size() > 2048) return false;
  if (!url.starts_with("https://")) return false;
  const char first = url[8];
  const bool ascii_alnum = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
  if (!ascii_alnum) return false;
  for (std::size_t at = 0; at < url.size();) {
    const unsigned char b = static_cast<unsigned char>(url[at]);
    if (b < 0x80) {  // ASCII: no white space or control above the space but DEL
      if (b <= 0x20 || b == '"' || b == 0x7F) return false;
      ++at;
      continue;
    }
    std::size_t len = 1;
    const char32_t c = kelp_text::unicode::decode_at(url, at, &len);
    if (c == U'"' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || kelp_text::unicode::is_white_space(c)) return false;
    at += len;
  }
  return true;
}

kelp::expected<void, std::string> system_open(std::string_view target) {
  const std::string opener(kOpener);
  const std::string arg(target);
  char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  // The opener inherits the app's streams and environment, and no other descriptor (a browser it
  // starts would keep the app's listening sockets); the app waits for it alone (that browser may
  // outlive it).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return kelp::unexpected(opener + ": " + std::system_category().message(err));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kelp::unexpected(opener + ": " + std::system_category().message(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string how = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                            : "signal: " + std::to_string(WTERMSIG(status)) + " (" +
                                                  ::strsignal(WTERMSIG(status)) + ")";
  return kelp::unexpected(opener + " failed (" + how + ")");
}

kelp::expected<void, std::string> write_text_file(const fs::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto failed = [&](int err) { return kelp::unexpected(path.string() + ": " + std::system_category().message(err)); };
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace kelp_app::commands
