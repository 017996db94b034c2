#include "web/page_data.h"

#include "config/hosts.h"
#include "engine/engine.h"
#include "web/host.h"
#include "web/note.h"
#include "web/session.h"

namespace kelp_web::session {

std::pair<std::string, std::uint64_t> restore_in_page_data(host::Host& host, const kelp_engine::ScopeId& scope,
                                                           std::string_view text) {
  const auto rules = host.engine()->rules();
  std::string out;
  out.reserve(text.size());
  std::uint64_t restored = 0;
  std::size_t copied = 0;
  rules->format.each_token(text, [&](const kelp_engine::Token& token) {
    out.append(text.substr(copied, token.start - copied));
    copied = token.end;
    const std::string_view placeholder = text.substr(token.start, token.end - token.start);
    auto kind = kelp_engine::EntityKind::make(token.kind);
    if (!kind) {
      out.append(placeholder);
      return true;
    }
    auto value = host.scopes().lookup(scope, *kind, token.n);
    if (!value || !*value || !page_data::safe_in_page(**value)) {
      out.append(placeholder);
      return true;
    }
    out.append(**value);
    ++restored;
    return true;
  });
  out.append(text.substr(copied));
  return {std::move(out), restored};
}

}  // namespace kelp_web::session

namespace kelp_web::page_data {

bool safe_in_page(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '<' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

PageDataResult restore(host::Host& host, const PageData& page) {
  const auto settings = host.settings();
  if (!settings->protects(page.site) || settings->mode != settings::Mode::redact || page.conversation.empty())
    return {page.text, 0, false};
  const kelp_engine::ScopeId scope = page.site == kelp_config::kChatGptDomain
                                         ? session::chatgpt_scope(host, page.conversation)
                                         : host.scopes().conversation_scope(page.conversation);
  auto [text, restored] = session::restore_in_page_data(host, scope, page.text);
  text = note::strip_note_stream(std::move(text), note::note_forms(host, scope));
  if (restored > 0) {
    settings::Activity a = settings::Activity::make(page.site, "web_page_data", "redact");
    a.restored = restored;
    host.record(std::move(a));
  }
  return {std::move(text), restored, true};
}

}  // namespace kelp_web::page_data
