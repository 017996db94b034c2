#include "proxy/listen/upload.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "config/hosts.h"
#include "net/text.h"
#include "proxy/core/clock.h"
#include "proxy/core/core.h"
#include "proxy/core/web_documents.h"
#include "proxy/core/web_host.h"
#include "text/base64.h"
#include "text/unicode.h"
#include "web/host.h"

namespace kelp_proxy::upload {

namespace {

constexpr std::string_view kMultipart = "multipart/form-data";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The boundary parameter of a multipart/form-data content type; none for any other type.
std::optional<std::string_view> boundary_of(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  if (semi == std::string_view::npos || !kelp_net::iequals(trim(content_type.substr(0, semi)), kMultipart))
    return std::nullopt;
  std::string_view rest = content_type.substr(semi + 1);
  for (;;) {
    const std::size_t next = rest.find(';');
    const std::string_view piece = rest.substr(0, next);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos &&
                                               kelp_net::iequals(trim(piece.substr(0, eq)), "boundary")) {
      std::string_view value = trim(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (next == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(next + 1);
  }
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

std::string escape_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::mutex last_chat_mutex;
std::optional<std::pair<std::string, std::uint64_t>> last_chat;  // guarded by last_chat_mutex

// The uploads since the last chat call that named a conversation.
struct Waiting {
  Placement place;
  std::uint64_t at = 0;   // the latest upload
  bool filled = false;    // a document was redacted there
};
std::mutex waiting_mutex;
std::optional<Waiting> waiting;  // guarded by waiting_mutex

bool fresh(const Waiting& w, std::uint64_t now) {
  return (now > w.at ? now - w.at : 0) < kelp_web::documents::kDraftLifetimeMs;
}

// A refusal with the site's own words.
Verdict refuse(std::string_view message) { return {Verdict::Kind::refuse, std::string(message)}; }

// An upload sent on without being read leaves the record an unreadable document leaves.
void record_unread(web::CoreHost& host) {
  const auto settings = host.settings();
  kelp_web::documents::PendingRead read{
      kelp_web::settings::Activity::make(std::string(kelp_config::kClaudeDomain), "web_document",
                                         std::string(kelp_web::settings::mode_text(settings->mode))),
      "the upload",
      {},
      {},
      std::nullopt,
      std::string(kelp_config::kClaudeDomain),
      settings->mode};
  (void)kelp_web::documents::unreadable(host, std::move(read), "it is not a multipart form Kelp can read");
}

}  // namespace

std::optional<std::string> disposition(std::optional<std::string_view> line, std::string_view param) {
  if (!line) return std::nullopt;
  const std::string lower = kelp_net::ascii_lower(*line);
  const std::string pattern = "; " + kelp_net::ascii_lower(param) + "=\"";
  const std::size_t at = lower.find(pattern);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + pattern.size();
  const std::size_t close = line->find('"', from);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(line->substr(from, close - from));
  replace_all(value, "%22", "\"");
  replace_all(value, "%0D", "\r");
  replace_all(value, "%0A", "\n");
  return value;
}

std::optional<Form> Form::parse(std::string_view content_type, std::string_view body) {
  const auto boundary = boundary_of(content_type);
  if (!boundary) return std::nullopt;
  const std::string delimiter = "--" + std::string(*boundary);

  std::vector<std::size_t> at;
  for (std::size_t pos = body.find(delimiter); pos != std::string_view::npos;
       pos = body.find(delimiter, pos + delimiter.size()))
    at.push_back(pos);
  if (at.size() < 2) return std::nullopt;

  Form form;
  form.body_ = body;
  form.parts_.reserve(at.size() - 1);
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    Part p;
    p.start = at[i] + delimiter.size();
    if (body.substr(p.start, 2) == kCrLf) p.start += 2;
    if (at[i + 1] < p.start + 4 + 2) return std::nullopt;  // at least 4 bytes, then CR LF
    p.end = at[i + 1] - 2;
    if (body.substr(p.end, 2) != kCrLf) return std::nullopt;
    const std::size_t blank = body.find(kBlankLine, p.start);
    if (blank == std::string_view::npos || blank + kBlankLine.size() > p.end) return std::nullopt;
    const std::string_view headers = body.substr(p.start, blank - p.start);
    if (!kelp_text::unicode::valid_utf8(headers)) return std::nullopt;
    p.data = body.substr(blank + kBlankLine.size(), p.end - blank - kBlankLine.size());

    std::optional<std::string_view> line;
    for (std::string_view rest = headers; !rest.empty();) {
      const std::size_t lf = rest.find('\n');
      std::string_view l = rest.substr(0, lf);
      if (lf != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
      if (l.size() >= 20 && kelp_net::iequals(l.substr(0, 20), "content-disposition:")) {
        line = l;
        break;
      }
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    p.name = disposition(line, "name");
    p.filename = disposition(line, "filename");
    form.parts_.push_back(std::move(p));
  }
  if (body.substr(at.back() + delimiter.size(), 2) != "--") return std::nullopt;
  return form;
}

const Part* Form::file() const {
  for (const Part& p : parts_)
    if (p.name == "file" && p.filename) return &p;
  return nullptr;
}

std::optional<std::string> Form::field(std::string_view name) const {
  for (const Part& p : parts_) {
    if (p.name != name || p.filename) continue;
    if (!kelp_text::unicode::valid_utf8(p.data)) return std::nullopt;
    return std::string(p.data);
  }
  return std::nullopt;
}

std::string Form::with_file(std::string_view name, std::string_view media_type, std::string_view content) const {
  const Part* f = file();
  if (!f) return std::string(body_);
  const std::string escaped = escape_name(name);
  std::string out;
  out.reserve(body_.size() - (f->end - f->start) + content.size() + escaped.size() + media_type.size() + 100);
  out.append(body_.substr(0, f->start));
  out.append("Content-Disposition: form-data; name=\"file\"; filename=\"");
  out.append(escaped);
  out.append("\"\r\nContent-Type: ");
  out.append(media_type);
  out.append("\r\n\r\n");
  out.append(content);
  out.append(body_.substr(f->end));
  return out;
}

void seen_chat(std::string id) {
  const std::uint64_t now = web::mono_ms();
  std::lock_guard lock(last_chat_mutex);
  last_chat.emplace(std::move(id), now);
}

std::optional<std::string> recent_chat(std::uint64_t now_ms) {
  std::lock_guard lock(last_chat_mutex);
  if (!last_chat) return std::nullopt;
  const std::uint64_t age = now_ms > last_chat->second ? now_ms - last_chat->second : 0;
  if (age >= kRecentChatMs) return std::nullopt;
  return last_chat->first;
}

kelp_web::documents::Drafts& drafts() {
  static kelp_web::documents::Drafts map;
  return map;
}

Placement place_upload(std::uint64_t now, const std::optional<std::string>& client_id) {
  std::lock_guard lock(waiting_mutex);
  if (waiting && fresh(*waiting, now)) {
    waiting->at = std::max(waiting->at, now);
    return waiting->place;
  }
  Placement place;
  place.draft = client_id && !client_id->empty() ? *client_id : "upload-" + std::to_string(now);
  waiting = Waiting{place, now, false};
  return place;
}

void placed(std::uint64_t now, const Placement& place, bool redacted) {
  std::lock_guard lock(waiting_mutex);
  if (!redacted) {
    if (waiting && !waiting->filled && waiting->place == place) waiting.reset();
    return;
  }
  if (!waiting || waiting->place != place) {
    waiting = Waiting{place, now, true};
    return;
  }
  waiting->filled = true;
  waiting->at = std::max(waiting->at, now);
}

void settle_uploads(Core& core, std::string_view chat, const kelp_engine::ScopeId& scope) {
  const std::uint64_t now = web::mono_ms();
  std::optional<Waiting> w;
  {
    std::lock_guard lock(waiting_mutex);
    w.swap(waiting);
  }
  if (!w || !w->filled || !fresh(*w, now)) return;
  // The host lives only for this call, inside the caller's hold on the core.
  web::CoreHost host(std::shared_ptr<Core>(std::shared_ptr<Core>(), &core), Channel::desktop);
  const std::optional<kelp_engine::ScopeId> from = drafts().take(host, w->place.draft);
  if (!from) return;
  auto moved = core.vault->adopt_apart(*from, scope);
  if (!moved)
    spdlog::warn("could not move a document's values into its chat error=\"{}\"", moved.error().message());
  else if (!*moved)
    spdlog::warn("the chat already uses a number of its documents' placeholders; they may not be restored");
}

void forget_for_testing() {
  {
    std::lock_guard lock(waiting_mutex);
    waiting.reset();
  }
  std::lock_guard lock(last_chat_mutex);
  last_chat.reset();
}

boost::asio::awaitable<Verdict> verdict(std::shared_ptr<Core> core, std::string_view content_type,
                                        std::string_view body) {
  web::CoreHost host(core, Channel::desktop);
  const auto form = Form::parse(content_type, body);
  if (!form) {
    if (core->config()->settings.behavior.unsupported_content == kelp_config::Unsupported::block)
      co_return refuse(kUnreadableUpload);
    record_unread(host);
    co_return Verdict{};
  }
  const Part* file = form->file();
  if (!file) co_return Verdict{};

  const std::uint64_t now = web::mono_ms();
  kelp_web::documents::DocRequest request;
  request.site = kelp_config::kClaudeDomain;
  const Placement place = place_upload(now, form->field("client_upload_id"));
  request.draft = place.draft;
  // Numbered apart, so that whichever chat the message goes to can take the values under the
  // numbers the site gets.
  if (place.draft->size() <= kelp_web::documents::kMaxDraftIdBytes) {
    const kelp_engine::ScopeId draft = core->vault->conversation_scope(kelp_web::documents::draft_key(*place.draft));
    if (auto apart = core->vault->number_apart(draft); !apart)
      spdlog::warn("could not number a document apart error=\"{}\"", apart.error().message());
  }
  request.name = *file->filename;
  request.size = file->data.size();
  request.data = kelp_text::base64::encode(file->data);

  const kelp_web::documents::DocDecision decision =
      co_await web::documents::decide(host, drafts(), std::move(request));
  placed(now, place, decision.action == kelp_web::documents::DocAction::Replace);
  switch (decision.action) {
    case kelp_web::documents::DocAction::Replace:
      if (!decision.name || !decision.text || !decision.mime) co_return refuse(kUnredactedFile);
      co_return Verdict{Verdict::Kind::send_new, form->with_file(*decision.name, *decision.mime, *decision.text)};
    case kelp_web::documents::DocAction::Pass:
      co_return Verdict{};
    case kelp_web::documents::DocAction::Block:
      co_return refuse(decision.message ? std::string_view(*decision.message) : kBlockedFile);
  }
  co_return Verdict{};
}

}  // namespace kelp_proxy::upload
