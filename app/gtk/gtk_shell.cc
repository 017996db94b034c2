#include "app/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <boost/json/value.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/commands.h"
#include "app/pages.h"
#include "app/tray.h"
#include "app/window.h"
#include "text/json.h"

namespace kelp_app::gtk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "kelp://app/";

bool ours(const char* uri) { return uri && std::string_view(uri).starts_with(kOrigin); }

// GTK and WebKit are used from the main thread only. The thread that built the shell is that
// thread; calls from any other are queued to its loop, even while no loop runs yet (a worker
// that took the default context itself would run GTK code off the main thread). Once the loop
// has ended nothing more is queued, and what was queued runs in `GtkShell::run`'s last pass.
std::thread::id main_thread;
std::mutex queue_mutex;
bool loop_ended = false;  // under queue_mutex

// False when the loop has ended and `f` will not run.
bool queue_on_main(std::function<void()> f) {
  std::lock_guard lock(queue_mutex);
  if (loop_ended) return false;
  auto* heap = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  return true;
}

// Runs `f` on the GTK main thread: at once when called there, else queued to it. False when it
// will not run.
bool run_on_main(std::function<void()> f) {
  if (std::this_thread::get_id() == main_thread) {
    f();
    return true;
  }
  return queue_on_main(std::move(f));
}

void on_main(std::function<void()> f) { (void)run_on_main(std::move(f)); }

bool ended() {
  std::lock_guard lock(queue_mutex);
  return loop_ended;
}

// The page's side of the bridge, before any of its own scripts: invoke(cmd, args) answers a
// promise of the command's reply (rejected with the error text), listen(event, fn) a promise of
// the function that stops listening. The shell delivers events through __KELP_EVENT__.
constexpr const char* kBridge = R"JS((() => {
  const handler = window.webkit.messageHandlers.kelp;
  const listeners = new Map();
  let next = 1;
  const bridge = {
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      return handler.postMessage(text).then((answer) => {
        const reply = JSON.parse(answer);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
    listen(event, fn) {
      const id = next++;
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Map()));
      set.set(id, fn);
      return Promise.resolve(() => { set.delete(id); });
    },
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set.values()]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__KELP_IPC__", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__KELP_EVENT__", { value: deliver });
})();)JS";

// Symbolic icons (by the "-symbolic" name): the panel paints them in its own text colour, so
// they read on dark and light panels alike; a host that paints nothing gets a mid grey. The
// indicator hands the host these names and the folder that holds them (its icon theme path).
const char* icon_name(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::protecting: return "kelp-protecting-symbolic";
    case TrayIcon::watching: return "kelp-watching-symbolic";
    case TrayIcon::off: return "kelp-off-symbolic";
    case TrayIcon::error: return "kelp-error-symbolic";
  }
  return "kelp-protecting-symbolic";
}

std::string envelope(const commands::Reply& r) {
  return (r.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + r.json + "}";
}

}  // namespace

struct GtkShell::Impl {
  GtkOptions options;
  App* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel = nullptr;
  GDBusConnection* session_bus = nullptr;  // held while the indicator lives (see create_tray)
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  bool updating_menu = false;  // set while the tray's items are changed from here
  TrayHost tray_host = TrayHost::unknown;
  bool icon_shown = true;   // the tray icon is on (show_tray_icon)
  bool following = false;   // from the main loop's start: a hidden window with no way back is shown
  guint reveal_timer = 0;
  bool page_loaded = false;
  // The latest status event while the window is hidden: a hidden page needs none, and each one
  // would wake the web view; it gets the latest when the window is shown.
  std::optional<std::string> held_status;
  int exit_code = 0;
  GMainLoop* loop = nullptr;

  void build_window();
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void handle_close();
  void keep_reachable();
  void present_window();
  void reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const commands::Reply& r) {
    const std::string text = envelope(r);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

GtkShell::GtkShell(GtkOptions options) : impl_(std::make_unique<Impl>()) {
  main_thread = std::this_thread::get_id();
  impl_->options = std::move(options);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->build_window();
}

GtkShell::~GtkShell() {
  // The indicator says its host is gone as it goes; nothing is left to show by then.
  if (impl_->indicator) g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->session_bus) g_object_unref(impl_->session_bus);
  g_main_loop_unref(impl_->loop);
}

void GtkShell::attach(App& app) { impl_->app = &app; }

void GtkShell::Impl::build_window() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "kelp",
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<pages::Page> page;
        if (ours(uri)) page = pages::find(webkit_uri_scheme_request_get_path(request), self->options.ui_dir);
        if (!page) {
          GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(request, e);
          g_error_free(e);
          return;
        }
        auto* body = new std::string(std::move(page->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
        const std::string type = page->type.substr(0, page->type.find(';'));
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", page->type.c_str());
        if (!self->options.ui_dir && !pages::csp().empty())
          soup_message_headers_append(headers, "Content-Security-Policy", std::string(pages::csp()).c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kelp");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelp");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"kelp://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelp", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kelp",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<Impl*>(data);
                     JSCContext* ctx = jsc_value_get_context(value);
                     // Only the window's own page reaches the commands.
                     if (!self->app || !ours(webkit_web_view_get_uri(self->view)) || !jsc_value_is_string(value)) {
                       self->reply(reply, ctx, commands::Reply{false, "\"refused\""});
                       return TRUE;
                     }
                     char* text = jsc_value_to_string(value);
                     auto parsed = kelp_text::json::parse(text ? std::string_view(text) : std::string_view());
                     g_free(text);
                     const boost::json::value* cmd = parsed && parsed->is_object() ? parsed->get_object().if_contains("cmd") : nullptr;
                     if (!cmd || !cmd->is_string()) {
                       self->reply(reply, ctx, commands::Reply{false, "\"the call could not be read\""});
                       return TRUE;
                     }
                     const boost::json::value* args = parsed->get_object().if_contains("args");
                     webkit_script_message_reply_ref(reply);
                     g_object_ref(ctx);
                     commands::dispatch(*self->app, std::string(cmd->get_string()), args ? *args : boost::json::value(),
                                        [self, reply, ctx](commands::Reply r) {
                                          on_main([self, reply, ctx, r = std::move(r)] {
                                            self->reply(reply, ctx, r);
                                            webkit_script_message_reply_unref(reply);
                                            g_object_unref(ctx);
                                          });
                                        });
                     return TRUE;
                   }),
                   this);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options.ui_dir) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // Nothing outside the app's own pages is loaded in the window, and it opens no other window.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours(uri)) {
                       spdlog::debug("navigation refused (uri: {})", uri ? uri : "");
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       static_cast<Impl*>(data)->page_loaded = true;
                       spdlog::debug("page loaded");
                     }
                   }),
                   this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kelp");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  GdkGeometry min{};
  min.min_width = 820;
  min.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(GTK_WINDOW(window), "com.kelp.app");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->handle_close();
                     return TRUE;
                   }),
                   this);
  accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GClosure* quit = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
                                    auto* self = static_cast<Impl*>(data);
                                    self->exit_code = 0;
                                    g_main_loop_quit(self->loop);
                                    return TRUE;
                                  }),
                                  this, nullptr);
  gtk_accel_group_connect(accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE, quit);
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, std::string(kOrigin).c_str());
}

void GtkShell::Impl::handle_close() {
  auto state = app ? app->state() : nullptr;
  const kelp_config::AppSettings settings = state ? state->app_settings() : kelp_config::AppSettings{};
  const bool host = tray_host == TrayHost::present;
  spdlog::debug("window close requested (tray icon: {}, tray host: {})", settings.show_tray_icon, host);
  if (on_close(settings, host) == CloseAction::hide) {
    gtk_widget_hide(window);
    if (app) first_close_notice(*app);
    return;
  }
  exit_code = 0;
  g_main_loop_quit(loop);
}

// A hidden window is the app's only way back once no tray shows its icon (no StatusNotifier host
// at start, as on a plain GNOME desktop, or the host gone since, or the icon turned off): then
// the window is shown, after the moment a host gets to appear.
void GtkShell::Impl::keep_reachable() {
  if (!following) return;
  const auto after = gtk_widget_get_visible(window) ? std::nullopt : reveal_after(tray_host, icon_shown);
  if (reveal_timer) g_source_remove(reveal_timer);
  reveal_timer = 0;
  if (!after) return;
  reveal_timer = g_timeout_add(static_cast<guint>(after->count()), [](gpointer data) -> gboolean {
    auto* self = static_cast<Impl*>(data);
    self->reveal_timer = 0;
    if (!gtk_widget_get_visible(self->window)) {
      spdlog::info("no tray shows Kelp's icon, so its window is shown");
      self->present_window();
    }
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkShell::Impl::present_window() {
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
  if (held_status && ours(webkit_web_view_get_uri(view))) run_script(*held_status);
  held_status.reset();
}

namespace {
struct MenuTarget {
  GtkShell::Impl* shell;
  std::string id;
};
}  // namespace

bool GtkShell::create_tray() {
  Impl& s = *impl_;
  // The indicator watches for the tray host's name and asks for the session bus at once; when
  // the name's answer comes first, it asks the host over a bus it does not have yet and never
  // registers the icon. With the bus already connected here, its own answer always comes first.
  // No session bus at all is no error here: the indicator then finds no host.
  s.session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  s.indicator = app_indicator_new(std::string(kAppId).c_str(), icon_name(TrayIcon::protecting),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!s.indicator) return false;
  app_indicator_set_icon_theme_path(s.indicator, s.options.icons.c_str());
  app_indicator_set_title(s.indicator, "Kelp");
  s.menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(s.menu), s.accel);
  for (const tray::Entry& e : tray::kMenu) {
    GtkWidget* item = e.id.empty()    ? gtk_separator_menu_item_new()
                      : e.check       ? gtk_check_menu_item_new_with_label(std::string(e.label).c_str())
                                      : gtk_menu_item_new_with_label(std::string(e.label).c_str());
    if (!e.id.empty()) {
      gtk_widget_set_sensitive(item, e.enabled);
      if (e.check) gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
      if (e.id == "mode-redact") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
      if (e.id == "quit") gtk_widget_add_accelerator(item, "activate", s.accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              auto* target = static_cast<MenuTarget*>(data);
                              if (target->shell->updating_menu || !target->shell->app) return;
                              tray::on_menu(*target->shell->app, target->id);
                            }),
                            new MenuTarget{&s, std::string(e.id)},
                            [](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); }, GConnectFlags(0));
      s.items.emplace(std::string(e.id), item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), item);
  }
  gtk_widget_show_all(s.menu);
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
  // No left click or tooltip on an indicator: a middle click opens the window.
  app_indicator_set_secondary_activate_target(s.indicator, s.items["open"]);
  // The indicator answers once whether a host took the icon (the watcher's name is missing, or
  // it registered the icon), and again whenever that changes.
  g_signal_connect(s.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->tray_host = connected ? TrayHost::present : TrayHost::absent;
                     spdlog::info("tray host {}", connected ? "connected" : "gone");
                     self->keep_reachable();
                   }),
                   &s);
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

int GtkShell::run() {
  impl_->following = true;
  impl_->keep_reachable();
  g_main_loop_run(impl_->loop);
  impl_->following = false;
  if (impl_->reveal_timer) g_source_remove(impl_->reveal_timer);
  impl_->reveal_timer = 0;
  {
    std::lock_guard lock(queue_mutex);
    loop_ended = true;
  }
  // What workers queued before the end still runs here, so none waits for an answer forever
  // (a dialog asked for now answers as cancelled).
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return impl_->exit_code;
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  std::string script = "window.__KELP_EVENT__&&window.__KELP_EVENT__(";
  kelp_text::json::write_string(event, script);
  script += ",";
  script += payload_json;
  script += ")";
  on_main([self = impl_.get(), script = std::move(script), status = event == "status"]() mutable {
    if (!ours(webkit_web_view_get_uri(self->view))) return;
    if (status && !gtk_widget_get_visible(self->window)) {
      self->held_status = std::move(script);
      return;
    }
    self->run_script(script);
  });
}

void GtkShell::show_tray(const TrayView& v) {
  on_main([self = impl_.get(), v] {
    if (!self->indicator) return;
    self->updating_menu = true;
    app_indicator_set_icon_full(self->indicator, icon_name(v.icon), v.status_text.c_str());
    // An indicator has no tooltip; hosts show its title, which carries the status line.
    app_indicator_set_title(self->indicator, v.status_text.c_str());
    auto item = [&](std::string_view id) { return self->items.at(std::string(id)); };
    gtk_menu_item_set_label(GTK_MENU_ITEM(item("status")), v.status_item.c_str());
    gtk_widget_set_sensitive(item("status"), v.status_enabled);
    const std::pair<std::string_view, bool> checks[] = {
        {"mode-redact", v.redact_checked}, {"mode-audit", v.audit_checked}, {"mode-off", v.off_checked}};
    for (const auto& [id, on] : checks) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item(id)), on);
      gtk_widget_set_sensitive(item(id), v.modes_enabled);
    }
    self->updating_menu = false;
  });
}

void GtkShell::set_tray_visible(bool visible) {
  on_main([self = impl_.get(), visible] {
    if (!self->indicator) return;
    app_indicator_set_status(self->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    self->icon_shown = visible;
    self->keep_reachable();
  });
}

void GtkShell::show_main() {
  on_main([self = impl_.get()] { self->present_window(); });
}

void GtkShell::quit(int code) {
  on_main([self = impl_.get(), code] {
    self->exit_code = code;
    g_main_loop_quit(self->loop);
  });
}

void GtkShell::copy_text(std::string text) {
  on_main([text = std::move(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  });
}

std::optional<fs::path> GtkShell::pick_file(std::string title) {
  std::promise<std::optional<fs::path>> chosen;
  auto answer = chosen.get_future();
  const bool queued = run_on_main([self = impl_.get(), &title, &chosen] {
    if (ended()) {
      chosen.set_value(std::nullopt);
      return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(self->window),
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Certificates");
    for (const char* pattern : {"*.pem", "*.crt", "*.cer"}) gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    std::optional<fs::path> path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The name as the file system has it, bytes unchanged.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = fs::path(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    chosen.set_value(std::move(path));
  });
  if (!queued) return std::nullopt;
  return answer.get();
}

SaveChoice GtkShell::choose_save_path(std::string name) {
  std::promise<SaveChoice> chosen;
  auto answer = chosen.get_future();
  const bool queued = run_on_main([self = impl_.get(), &name, &chosen] {
    if (ended()) {
      chosen.set_value(SaveChoice{});
      return;
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, GTK_WINDOW(self->window), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    SaveChoice choice;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        choice = {false, fs::path(file)};
        g_free(file);
      }
    }
    g_object_unref(dialog);
    chosen.set_value(std::move(choice));
  });
  if (!queued) return SaveChoice{};
  return answer.get();
}

void GtkShell::notify(std::string title, std::string text) {
  on_main([title = std::move(title), text = std::move(text)] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  });
}

}  // namespace kelp_app::gtk
