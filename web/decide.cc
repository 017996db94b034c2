#include "web/decide.h"

#include <spdlog/spdlog.h>

#include <boost/json/value.hpp>

#include "adapters/chatgpt_web.h"
#include "adapters/claude_completion.h"
#include "adapters/claude_json.h"
#include "adapters/claude_web.h"
#include "adapters/claude_web_session.h"
#include "adapters/anthropic.h"
#include "config/hosts.h"
#include "engine/engine.h"
#include "text/base64.h"
#include "text/json.h"
#include "web/documents.h"
#include "web/host.h"
#include "web/note.h"
#include "web/routes.h"
#include "web/scopes.h"

namespace kelp_web::decide {

namespace {

using settings::Mode;
using settings::Outcome;

// The zero parent of the first message of a new Claude chat.
constexpr std::string_view kNoParent = "00000000-0000-4000-8000-000000000000";

struct RouteInfo {
  std::string_view name;
  bool pause_check;  // ClaudeChat: only with prompt text; the record routes: only when writing
};

constexpr RouteInfo kRoutes[] = {
    {"web_claude_title", true},   {"web_claude_conversation", true}, {"web_claude_session", true},
    {"web_claude_chat", true},    {"web_claude_completion", true},   {"web_claude_sidebar", false},
    {"web_chatgpt_send", true},   {"web_chatgpt_conversation", false}, {"web_chatgpt_sidebar", false},
};

void store_counts(session::Session& s, const kelp_engine::Report& report) {
  s.redacted.clear();
  for (const auto& [kind, n] : report.kinds) s.redacted[kind] += n;
}

std::uint64_t sum(const settings::KindCounts& counts) {
  std::uint64_t n = 0;
  for (const auto& [kind, c] : counts) n += c;
  return n;
}

Handled unchanged() { return Forward{}; }

// A body that should have been JSON and is not: the site changed its format.
Handled not_json(host::Host& host, session::Session& session) {
  if (host.settings()->fail_closed) {
    session.outcome = Outcome::blocked;
    return Refuse{std::string(kUnknownFormMessage)};
  }
  session.outcome = Outcome::warned;
  return unchanged();
}

// A user's regular-expression rule that ran out of its budget may have left a value in clear:
// such a redaction counts as failed under fail_closed, and is sent as warned otherwise.
std::optional<Handled> unsearched(host::Host& host, session::Session& session, const kelp_engine::Report& report) {
  if (report.unsearched == 0) return std::nullopt;
  if (host.settings()->fail_closed) {
    spdlog::error("a regex rule could not search part of the web request; request blocked unsearched_bytes={}",
                  report.unsearched);
    session.outcome = Outcome::error;
    return Refuse{std::string(kRedactionFailedMessage)};
  }
  spdlog::error(
      "a regex rule could not search part of the web request; sending because fail_closed is off "
      "unsearched_bytes={}",
      report.unsearched);
  session.outcome = Outcome::warned;
  session.code = "redaction_failed_forwarded";
  return std::nullopt;
}

void scan_counts(host::Host& host, const boost::json::value& body, const kelp_engine::KeyPolicy& policy,
                 session::Session& session) {
  if (auto report = host.engine()->scan_json(body, policy)) store_counts(session, *report);
}

void adopt_draft(host::Host& host, const Attached& attached, const kelp_engine::ScopeId& chat) {
  if (auto draft = attached.draft_scope()) documents::adopt(host, *draft, chat);
}

bool new_claude_chat(const boost::json::value& body) {
  const auto* obj = body.if_object();
  const auto* parent = obj ? obj->if_contains("parent_message_uuid") : nullptr;
  if (!parent || !parent->is_string()) return true;
  const std::string_view p = parent->get_string();
  return p.empty() || p == kNoParent;
}

std::uint64_t less_checked(std::uint64_t count, const Attached& attached) {
  return count > attached.files ? count - attached.files : 0;
}

}  // namespace

std::string_view route_name(WebRoute::Kind kind) { return kRoutes[kind].name; }

std::optional<WebRoute> claude_route(std::string_view method, std::string_view path) {
  if (auto id = kelp_adapters::claude_completion::completion_conversation_id(method, path))
    return WebRoute{WebRoute::ClaudeCompletion, std::string(*id), false};
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string_view hosts[] = {kelp_config::kClaudeDomain};
  const routes::RouteKind kind = routes::route_kind(kelp_config::kClaudeDomain, upper, path, hosts);
  switch (kind.kind) {
    case routes::RouteKind::ClaudeChat:
      return WebRoute{WebRoute::ClaudeChat, {}, false};
    case routes::RouteKind::ClaudeTitle:
      return WebRoute{WebRoute::ClaudeTitle, {}, true};
    case routes::RouteKind::ClaudeSidebar:
      return WebRoute{WebRoute::ClaudeSidebar, {}, false};
    case routes::RouteKind::ClaudeConversation:
      if (auto id = routes::conversation_record_id(path))
        return WebRoute{WebRoute::ClaudeConversation, std::string(*id), kind.writes};
      return std::nullopt;
    case routes::RouteKind::ClaudeSession:
      if (auto id = routes::session_id(path)) return WebRoute{WebRoute::ClaudeSession, std::string(*id), kind.writes};
      if (!kind.writes) return WebRoute{WebRoute::ClaudeSidebar, {}, false};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<kelp_engine::ScopeId> Attached::draft_scope() const { return drafts.take(host, draft); }

std::optional<std::string> unsupported(host::Host& host, session::Session& session, std::uint64_t count) {
  session.unsupported_parts = count;
  if (count == 0) return std::nullopt;
  switch (host.settings()->unsupported_content) {
    case settings::Unsupported::warn:
      session.outcome = Outcome::warned;
      return std::nullopt;
    case settings::Unsupported::block:
      session.outcome = Outcome::blocked;
      return std::string(kUncheckableMessage);
    case settings::Unsupported::pass:
      return std::nullopt;
  }
  return std::nullopt;
}

Handled redaction_failed(host::Host& host, session::Session& session, std::string_view error) {
  if (!host.settings()->fail_closed) {
    spdlog::error("web redaction failed; sending because fail_closed is off error=\"{}\"", error);
    session.outcome = Outcome::warned;
    return unchanged();
  }
  spdlog::error("web redaction failed; request blocked error=\"{}\"", error);
  session.outcome = Outcome::error;
  return Refuse{std::string(kRedactionFailedMessage)};
}

bool prepend_first_part(boost::json::value& body, std::string_view text) {
  boost::system::error_code ec;
  boost::json::value* parts = body.find_pointer("/messages/0/content/parts", ec);
  if (!parts || !parts->is_array()) return false;
  for (boost::json::value& part : parts->get_array()) {
    if (!part.is_string()) continue;
    std::string joined(text);
    joined.append(part.get_string());
    part = joined;
    return true;
  }
  return false;
}

Handled claude_chat(host::Host& host, std::string_view frames, Mode mode, const Attached& attached,
                    session::Session& session) {
  const auto& engine = host.engine();
  const scopes::ChatScope found = scopes::chat_scope(frames, *engine, host.scopes(), host.settings()->fail_closed);
  switch (found.kind) {
    case scopes::ChatScope::Scoped:
      break;
    case scopes::ChatScope::NoPrompt:
      session.restore = session::claude_chat(engine, host.scopes().conversation_scope("claude-web-unknown"));
      return unchanged();
    case scopes::ChatScope::Unknown:
      session.outcome = Outcome::warned;
      return unchanged();
    case scopes::ChatScope::UnknownRefused:
      session.outcome = Outcome::blocked;
      return Refuse{std::string(kUnknownFormMessage)};
  }
  const kelp_engine::ScopeId& scope = found.scope;
  session.restore = session::claude_chat(engine, scope);
  if (mode == Mode::audit) {
    session.redacted.clear();
    for (const std::string& text : kelp_adapters::claude_web::text_values(frames))
      if (auto matches = engine->scan(text))
        for (const kelp_engine::Match& m : *matches) ++session.redacted[std::string(m.kind.name())];
    return unchanged();
  }
  adopt_draft(host, attached, scope);
  scopes::remember_prompts(frames, scope, host.now_ms());
  kelp_adapters::claude_web::ChatSession chat(engine, scope);
  auto redacted = chat.redact_strict(frames);
  if (!redacted) return redaction_failed(host, session, redacted.error());
  store_counts(session, redacted->report);
  if (auto refused = unsearched(host, session, redacted->report)) return *refused;
  if (redacted->body == frames) return unchanged();
  return Forward{std::move(redacted->body)};
}

Handled claude_completion_send(host::Host& host, std::string_view id, std::string_view body, Mode mode,
                               const Attached& attached, session::Session& session) {
  const auto& engine = host.engine();
  const kelp_engine::ScopeId scope = host.scopes().conversation_scope(id);
  session.restore = session::claude_completion(engine, scope);
  auto json = kelp_text::json::parse(body);
  if (!json) return not_json(host, session);
  std::uint64_t files = 0;
  if (const auto* obj = json->if_object())
    if (const auto* f = obj->if_contains("files"); f && f->is_array()) files = f->get_array().size();
  if (auto message = unsupported(host, session, less_checked(files, attached))) return Refuse{std::move(*message)};
  if (!kelp_adapters::claude_completion::has_prompt(*json)) return unchanged();
  if (mode == Mode::audit) {
    scan_counts(host, *json, kelp_adapters::claude_completion::request_policy(), session);
    return unchanged();
  }
  adopt_draft(host, attached, scope);
  auto report = kelp_adapters::claude_completion::redact_request(*engine, scope, *json);
  if (!report) return redaction_failed(host, session, report.error());
  store_counts(session, *report);
  if (auto refused = unsearched(host, session, *report)) return *refused;
  if (report->redacted == 0) return unchanged();
  if (new_claude_chat(*json)) {
    auto* prompt = json->as_object().if_contains("prompt");
    if (auto note = note::core_note(host); note && prompt && prompt->is_string()) {
      std::string text = *note + "\n\n";
      text.append(prompt->get_string());
      *prompt = text;
      session.forms = note::note_forms(host, scope);
    }
  }
  return Forward{kelp_text::json::write(*json)};
}

Handled claude_json_route(host::Host& host, Record record, std::string_view id, bool writes, std::string_view body,
                          Mode mode, session::Session& session) {
  const kelp_engine::ScopeId scope = record == Record::Title
                                         ? scopes::title_scope(body, host.scopes(), host.now_ms())
                                         : host.scopes().conversation_scope(id);
  session.restore = session::restore::ClaudeRecord{scope};
  if (!writes || body.empty()) return unchanged();
  const auto& engine = host.engine();
  if (mode == Mode::audit) {
    if (auto json = kelp_text::json::parse(body))
      scan_counts(host, *json, kelp_adapters::anthropic::messages_policy(true), session);
    return unchanged();
  }
  auto redacted = kelp_adapters::claude_json::redact_json(*engine, scope, body);
  if (!redacted) return redaction_failed(host, session, redacted.error());
  store_counts(session, redacted->report);
  if (auto refused = unsearched(host, session, redacted->report)) return *refused;
  if (redacted->report.redacted == 0) return unchanged();
  return Forward{std::move(redacted->body)};
}

Handled chatgpt_send(host::Host& host, bool explain, std::string_view body, Mode mode, const Attached& attached,
                     session::Session& session) {
  auto json = kelp_text::json::parse(body);
  if (!json) return not_json(host, session);
  const auto& engine = host.engine();
  const std::optional<std::string> id = kelp_adapters::chatgpt_web::request_conversation_id(*json);
  kelp_engine::ScopeId scope;
  if (id) {
    scope = session::chatgpt_scope(host, *id);
  } else if (auto draft = attached.draft_scope()) {
    scope = *draft;
  } else {
    auto ticket = session::new_ticket();
    if (!ticket) return redaction_failed(host, session, ticket.error());
    scope = host.scopes().conversation_scope("chatgpt-new:" + *ticket);
  }
  session.restore = session::chatgpt_reply(engine, scope, !id);

  std::uint64_t parts = 0;
  if (const auto* obj = json->if_object())
    if (const auto* messages = obj->if_contains("messages"); messages && messages->is_array()) {
      for (const boost::json::value& message : messages->get_array()) {
        boost::system::error_code ec;
        std::uint64_t objects = 0, attachments = 0;
        if (const auto* p = message.find_pointer("/content/parts", ec); p && p->is_array())
          for (const auto& part : p->get_array()) objects += part.is_object() ? 1 : 0;
        if (const auto* a = message.find_pointer("/metadata/attachments", ec); a && a->is_array())
          attachments = a->get_array().size();
        parts += std::max(objects, attachments);
      }
    }
  if (auto message = unsupported(host, session, less_checked(parts, attached))) return Refuse{std::move(*message)};
  if (!kelp_adapters::chatgpt_web::has_user_text(*json)) return unchanged();
  if (mode == Mode::audit) {
    scan_counts(host, *json, kelp_adapters::chatgpt_web::request_policy(), session);
    return unchanged();
  }
  auto report = kelp_adapters::chatgpt_web::redact_request(*engine, scope, *json);
  if (!report) return redaction_failed(host, session, report.error());
  store_counts(session, *report);
  if (auto refused = unsearched(host, session, *report)) return *refused;
  if (report->redacted == 0) return unchanged();
  if (explain && !id)
    if (auto note = note::core_note(host); note && prepend_first_part(*json, *note + "\n\n"))
      session.forms = note::note_forms(host, scope);
  return Forward{kelp_text::json::write(*json)};
}

void note_blocked(host::Host& host, std::string_view site, std::string_view route, Mode mode, std::string_view code) {
  settings::Activity a =
      settings::Activity::make(std::string(site), std::string(route), std::string(settings::mode_text(mode)));
  a.outcome = Outcome::blocked;
  a.error = std::string(code);
  host.record(std::move(a));
}

std::pair<Decision, std::optional<session::Session>> decide(host::Host& host, const WebRequest& request,
                                                            documents::Drafts& drafts) {
  const auto settings = host.settings();
  if (!settings->protects(request.site) || settings->mode == Mode::off) return {Decision{}, std::nullopt};
  const Mode mode = settings->mode;
  auto body = request.body_bytes();
  if (!body) return {Decision::block(std::string(kUnreadableMessage)), std::nullopt};

  const bool claude = request.site == kelp_config::kClaudeDomain;
  std::optional<WebRoute> route;
  if (claude) {
    route = claude_route(request.method, request.path);
  } else if (kelp_adapters::chatgpt_web::is_send(request.method, request.path)) {
    route = WebRoute{WebRoute::ChatgptSend, {}, false};
  } else if (auto id = kelp_adapters::chatgpt_web::conversation_record_id(request.method, request.path)) {
    route = WebRoute{WebRoute::ChatgptConversation, std::string(*id), false};
  } else if (kelp_adapters::chatgpt_web::is_sidebar(request.method, request.path)) {
    route = WebRoute{WebRoute::ChatgptSidebar, {}, false};
  }
  if (!route) return {Decision{}, std::nullopt};

  const std::string_view name = route_name(route->kind);
  bool pause_check = kRoutes[route->kind].pause_check;
  if (route->kind == WebRoute::ClaudeChat) pause_check = kelp_adapters::claude_web::has_prompt_text(*body);
  if (route->kind == WebRoute::ClaudeConversation || route->kind == WebRoute::ClaudeSession)
    pause_check = route->writes;
  if (pause_check && !host.is_running()) {
    note_blocked(host, request.site, name, mode, "proxy_paused");
    return {Decision::block(std::string(kPausedMessage)), std::nullopt};
  }

  session::Session session(host, session::restore::ClaudeChatList{}, request.site, std::string(name), mode,
                           Outcome::sent);
  const Attached attached{host, drafts, request.draft, request.kelp_files};
  Handled handled = Forward{};
  switch (route->kind) {
    case WebRoute::ClaudeChat:
      handled = claude_chat(host, *body, mode, attached, session);
      break;
    case WebRoute::ClaudeCompletion:
      handled = claude_completion_send(host, route->id, *body, mode, attached, session);
      break;
    case WebRoute::ClaudeTitle:
      handled = claude_json_route(host, Record::Title, {}, true, *body, mode, session);
      break;
    case WebRoute::ClaudeConversation:
      handled = claude_json_route(host, Record::Conversation, route->id, route->writes, *body, mode, session);
      break;
    case WebRoute::ClaudeSession:
      handled = claude_json_route(host, Record::Session, route->id, route->writes, *body, mode, session);
      break;
    case WebRoute::ChatgptSend:
      handled = chatgpt_send(host, settings->explain_placeholders, *body, mode, attached, session);
      break;
    case WebRoute::ClaudeSidebar:
      session.restore = session::restore::ClaudeChatList{};
      break;
    case WebRoute::ChatgptConversation:
      session.restore = session::restore::ChatgptConversation{session::chatgpt_scope(host, route->id)};
      break;
    case WebRoute::ChatgptSidebar:
      session.restore = session::restore::ChatgptChatList{};
      break;
  }

  if (mode == Mode::audit) {
    session.outcome = Outcome::audited;
    if (sum(session.redacted) > 0) session.record(host);
    return {Decision{}, std::nullopt};
  }
  if (auto* refused = std::get_if<Refuse>(&handled)) {
    session.record(host);
    return {Decision::block(std::move(refused->message)), std::nullopt};
  }
  Decision d;
  d.redacted = sum(session.redacted);
  if (auto& forward = std::get<Forward>(handled); forward.body) {
    d.action = Action::Rewrite;
    d.body = kelp_text::base64::encode(*forward.body);
  }
  return {std::move(d), std::move(session)};
}

}  // namespace kelp_web::decide
