#include "web/documents.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <utility>

#include "config/hosts.h"
#include "engine/engine.h"
#include "text/base64.h"
#include "web/host.h"
#include "web/session.h"

namespace kelp_web::documents {

namespace {

using settings::Outcome;

constexpr std::string_view kRoute = "web_document";

std::string fill(std::string_view pattern, std::string_view a, std::string_view b = {}) {
  std::string out;
  std::size_t from = 0;
  int used = 0;
  while (true) {
    const std::size_t at = pattern.find("{}", from);
    if (at == std::string_view::npos) break;
    out.append(pattern.substr(from, at - from));
    out.append(used++ == 0 ? a : b);
    from = at + 2;
  }
  out.append(pattern.substr(from));
  return out;
}

DocDecision decision(DocAction action, std::optional<std::string> message = std::nullopt) {
  DocDecision d;
  d.action = action;
  d.message = std::move(message);
  return d;
}

// The last component of a path the browser or an app gave, with either separator.
std::string_view last_component(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void add_counts(settings::KindCounts& to, const kelp_engine::Report& report) {
  for (const auto& [kind, n] : report.kinds) to[kind] += n;
}

DocDecision redaction_failed(host::Host& host, PendingRead& read, std::string_view error) {
  spdlog::error("document redaction failed error=\"{}\"", error);
  read.activity.outcome = Outcome::error;
  read.activity.error = "redaction_failed";
  host.record(std::move(read.activity));
  return decision(DocAction::Block, fill("Redaction failed, so {} was not attached.", read.name));
}

}  // namespace

std::string draft_key(std::string_view id) { return "web-draft:" + std::string(id); }

void Drafts::add(std::string id, std::uint64_t now) {
  std::lock_guard lock(mu_);
  std::erase_if(added_, [&](const auto& entry) {
    return (now > entry.second ? now - entry.second : 0) >= kDraftLifetimeMs;
  });
  while (added_.size() >= kMaxDrafts) {
    auto oldest = std::min_element(added_.begin(), added_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    added_.erase(oldest);
  }
  added_[std::move(id)] = now;
}

std::optional<kelp_engine::ScopeId> Drafts::take(host::Host& host, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::uint64_t at = 0;
  {
    std::lock_guard lock(mu_);
    auto it = added_.find(*id);
    if (it == added_.end()) return std::nullopt;
    at = it->second;
    added_.erase(it);
  }
  const std::uint64_t now = host.now_ms();
  if ((now > at ? now - at : 0) >= kDraftLifetimeMs) return std::nullopt;
  return host.scopes().conversation_scope(draft_key(*id));
}

std::size_t Drafts::size() {
  std::lock_guard lock(mu_);
  return added_.size();
}

bool Drafts::contains(std::string_view id) {
  std::lock_guard lock(mu_);
  return added_.contains(std::string(id));
}

Begun begin(host::Host& host, DocRequest request) {
  const auto settings = host.settings();
  if (!settings->protects(request.site) || settings->mode == settings::Mode::off) return decision(DocAction::Pass);
  const std::string mode(settings::mode_text(settings->mode));
  if (!host.is_running()) {
    settings::Activity a = settings::Activity::make(request.site, std::string(kRoute), mode);
    a.outcome = Outcome::blocked;
    a.error = "proxy_paused";
    host.record(std::move(a));
    return decision(DocAction::Block, fill("Kelp is paused, so {} was not attached.", request.name));
  }
  PendingRead read{settings::Activity::make(request.site, std::string(kRoute), mode),
                   std::move(request.name),
                   std::move(request.page),
                   {},
                   std::move(request.draft),
                   std::move(request.site),
                   settings->mode};
  if (!settings->documents_enabled)
    return unreadable(host, std::move(read), "reading attached documents is turned off in Kelp");
  if (!request.data)
    return unreadable(host, std::move(read), too_large(mib_up(request.size.value_or(0)), settings->max_document_mb));
  auto bytes = kelp_text::base64::decode(*request.data);
  if (!bytes) return unreadable(host, std::move(read), "the file could not be passed to Kelp");
  read.bytes = std::move(*bytes);
  return read;
}

DocDecision unreadable(host::Host& host, PendingRead read, std::string_view reason) {
  read.activity.error = "document_unreadable";
  DocDecision d;
  switch (host.settings()->unsupported_content) {
    case settings::Unsupported::warn:
      read.activity.outcome = Outcome::warned;
      d = decision(DocAction::Pass, fill("Kelp couldn't read {}, so it was attached as it is: {}.", read.name, reason));
      break;
    case settings::Unsupported::block:
      read.activity.outcome = Outcome::blocked;
      d = decision(DocAction::Block, fill("Kelp couldn't read {}, so it was not attached: {}.", read.name, reason));
      break;
    case settings::Unsupported::pass:
      d = decision(DocAction::Pass);
      break;
  }
  host.record(std::move(read.activity));
  return d;
}

DocDecision finish(host::Host& host, PendingRead read, const ReadOutcome& result, Drafts& drafts) {
  if (!result) return unreadable(host, std::move(read), result.error());
  const kelp_docs::Converted& doc = **result;
  read.activity.documents = 1;
  read.activity.document_pages = doc.pages;

  std::optional<kelp_engine::ScopeId> scope = chat_scope(host, read.site, read.page);
  bool for_draft = false;
  if (!scope) {
    if (read.draft && !read.draft->empty() && read.draft->size() <= kMaxDraftIdBytes) {
      scope = host.scopes().conversation_scope(draft_key(*read.draft));
      for_draft = true;
    } else {
      read.activity.outcome = Outcome::blocked;
      read.activity.error = "no_draft";
      host.record(std::move(read.activity));
      return decision(DocAction::Block, fill("Kelp couldn't tell which chat {} is for. Reload the page.", read.name));
    }
  }

  const auto& engine = host.engine();
  if (read.mode == settings::Mode::audit) {
    read.activity.outcome = Outcome::audited;
    if (auto matches = engine->scan(doc.markdown))
      for (const kelp_engine::Match& m : *matches) ++read.activity.redacted[std::string(m.kind.name())];
    host.record(std::move(read.activity));
    return decision(DocAction::Pass);
  }

  auto text = engine->redact_text(*scope, doc.markdown);
  if (!text) return redaction_failed(host, read, text.error().message());
  const std::string_view stem = stem_of(read.name);
  auto new_stem = engine->redact_text(*scope, stem);
  if (!new_stem) return redaction_failed(host, read, new_stem.error().message());
  // A user's rule that ran out of budget may have left a value in the text: such a file is not
  // known to be clean, so it does not go.
  if (text->report.unsearched != 0 || new_stem->report.unsearched != 0)
    return redaction_failed(host, read, "a regex rule could not search part of the document");

  settings::KindCounts counts;
  add_counts(counts, text->report);
  add_counts(counts, new_stem->report);
  std::uint64_t sum = 0;
  for (const auto& [kind, n] : counts) sum += n;
  if (for_draft) drafts.add(*read.draft, host.now_ms());

  NamedFile named = redacted_name(doc.form, read.name, new_stem->text);
  read.activity.redacted = std::move(counts);
  read.activity.outcome = Outcome::sent;
  host.record(std::move(read.activity));

  DocDecision d = decision(DocAction::Replace);
  d.text = std::move(text->text);
  d.name = std::move(named.name);
  d.mime = std::move(named.mime);
  d.redacted = sum;
  d.pages = doc.pages;
  return d;
}

std::string too_large(std::uint64_t mb, std::uint64_t max) {
  return "the file is " + std::to_string(mb) + " MB, more than the " + std::to_string(max) + " MB allowed";
}

std::uint64_t mib_up(std::uint64_t bytes) { return bytes / 1'048'576 + (bytes % 1'048'576 != 0 ? 1 : 0); }

std::string_view stem_of(std::string_view name) {
  const std::string_view last = last_component(name);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return last;
  return last.substr(0, dot);
}

NamedFile redacted_name(kelp_docs::TextForm form, std::string_view name, std::string_view stem) {
  const std::string base = std::string(stem) + " (redacted).";
  if (form == kelp_docs::TextForm::Markdown) return {base + "md", "text/markdown"};
  if (form != kelp_docs::TextForm::Plain) return {base + "csv", "text/csv"};
  const std::string_view last = last_component(name);
  const std::size_t dot = last.rfind('.');
  std::string ext = "txt";
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != last.size()) {
    ext = std::string(last.substr(dot + 1));
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr std::array<Type, 14> kTypes{{{"md", "text/markdown"},
                                                {"mdx", "text/markdown"},
                                                {"markdown", "text/markdown"},
                                                {"csv", "text/csv"},
                                                {"tsv", "text/tab-separated-values"},
                                                {"htm", "text/html"},
                                                {"html", "text/html"},
                                                {"xml", "application/xml"},
                                                {"json", "application/json"},
                                                {"jsonl", "application/json"},
                                                {"ndjson", "application/json"},
                                                {"geojson", "application/json"},
                                                {"ipynb", "application/json"},
                                                {"txt", "text/plain"}}};
  std::string_view mime = "text/plain";
  for (const Type& t : kTypes)
    if (t.ext == ext) mime = t.mime;
  return {base + ext, std::string(mime)};
}

std::optional<std::string_view> chat_id(std::string_view site, std::string_view page) {
  std::string_view marker;
  if (site == kelp_config::kClaudeDomain) marker = "chat";
  else if (site == kelp_config::kChatGptDomain) marker = "c";
  else return std::nullopt;
  page = page.substr(0, page.find_first_of("?#"));
  bool after_marker = false;
  while (!page.empty()) {
    const std::size_t slash = page.find('/');
    const std::string_view segment = page.substr(0, slash);
    page = slash == std::string_view::npos ? std::string_view{} : page.substr(slash + 1);
    if (segment.empty()) continue;
    if (after_marker) {
      if (segment.size() > kMaxChatIdBytes || !std::all_of(segment.begin(), segment.end(), id_char))
        return std::nullopt;
      return segment;
    }
    after_marker = segment == marker;
  }
  return std::nullopt;
}

std::optional<kelp_engine::ScopeId> chat_scope(host::Host& host, std::string_view site, std::string_view page) {
  const auto id = chat_id(site, page);
  if (!id) return std::nullopt;
  if (site == kelp_config::kChatGptDomain) return session::chatgpt_scope(host, *id);
  return host.scopes().conversation_scope(*id);
}

void adopt(host::Host& host, const kelp_engine::ScopeId& draft, const kelp_engine::ScopeId& chat) {
  auto moved = host.scopes().adopt(draft, chat);
  if (!moved) spdlog::warn("could not move a document's values into its chat error=\"{}\"", moved.error());
  else if (!*moved) spdlog::warn("the chat already had values; its documents' placeholders may not be restored");
}

}  // namespace kelp_web::documents
