#include "web/settings.h"

#include "config/hosts.h"

namespace kelp_web::settings {

WebSettings WebSettings::from(const kelp_config::Settings& s) {
  WebSettings w;
  w.claude_site = s.web.claude_ai;
  w.chatgpt_site = s.web.chatgpt_com;
  w.mode = s.behavior.mode;
  w.fail_closed = s.behavior.fail_closed;
  w.unsupported_content = s.behavior.unsupported_content;
  w.explain_placeholders = s.behavior.explain_placeholders;
  w.placeholder_explanation = s.behavior.placeholder_explanation;
  w.capture = s.interception.capture;
  w.documents_enabled = s.documents.enabled;
  w.max_document_mb = s.documents.max_mb;
  return w;
}

std::string WebSettings::explanation(std::string_view example) const {
  kelp_config::Behavior b;
  b.placeholder_explanation = placeholder_explanation;
  return b.privacy_note(example);
}

bool WebSettings::protects(std::string_view site) const {
  return (claude_site && site == kelp_config::kClaudeDomain) || (chatgpt_site && site == kelp_config::kChatGptDomain);
}

std::string_view mode_text(Mode m) { return kelp_config::to_string(m); }

Activity Activity::make(std::string provider, std::string route, std::string mode) {
  Activity a;
  a.provider = std::move(provider);
  a.route = std::move(route);
  a.mode = std::move(mode);
  return a;
}

}  // namespace kelp_web::settings
