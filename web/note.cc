#include "web/note.h"

#include <boost/json.hpp>
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/rules.h"
#include "text/json.h"
#include "text/unicode.h"
#include "web/host.h"

namespace kelp_web::note {
namespace {

namespace bj = boost::json;

// How much of a form's head is looked for before the form itself: as selective as the whole
// note, at a fraction of the cost per piece.
constexpr std::size_t kProbe = 32;

// Removes every occurrence of `form` from `text`, in one pass; whether there was one.
bool remove_all(std::string& text, std::string_view form) {
  if (form.empty()) return false;
  std::size_t hit = text.find(form);
  if (hit == std::string::npos) return false;
  std::size_t out = hit;
  std::size_t in = hit + form.size();
  while (true) {
    hit = text.find(form, in);
    const std::size_t end = hit == std::string::npos ? text.size() : hit;
    std::memmove(text.data() + out, text.data() + in, end - in);
    out += end - in;
    if (hit == std::string::npos) break;
    in = hit + form.size();
  }
  text.resize(out);
  return true;
}

bool strip_string(bj::string& s, const Forms& forms) {
  bool changed = false;
  for (const std::string& form : forms) {
    if (std::string_view(s).find(form) == std::string_view::npos) continue;
    std::string text(s);
    remove_all(text, form);
    s = text;
    changed = true;
  }
  return changed;
}

}  // namespace

std::optional<std::string> core_note(host::Host& host) {
  const auto settings = host.settings();
  if (!settings->explain_placeholders) return std::nullopt;
  const auto rules = host.engine()->rules();
  return settings->explanation(rules->format.format("EMAIL", 1));
}

Forms note_forms(host::Host& host, const kelp_engine::ScopeId& scope) {
  Forms forms;
  std::optional<std::string> note = core_note(host);
  if (!note) return forms;
  forms.push_back(std::move(*note) + "\n\n");
  kelp_engine::Restored restored = host.engine()->restore_text(scope, forms.front());
  if (restored.text != forms.front()) forms.push_back(std::move(restored.text));
  return forms;
}

bool strip_note_value(bj::value& value, const Forms& forms) {
  switch (value.kind()) {
    case bj::kind::object: {
      bool changed = false;
      for (auto& member : value.get_object()) changed |= strip_note_value(member.value(), forms);
      return changed;
    }
    case bj::kind::array: {
      bool changed = false;
      for (bj::value& item : value.get_array()) changed |= strip_note_value(item, forms);
      return changed;
    }
    case bj::kind::string:
      return strip_string(value.get_string(), forms);
    default:
      return false;
  }
}

std::string strip_note_bytes(std::string body, const Forms& forms) {
  if (forms.empty()) return body;
  auto value = kelp_text::json::parse(body);
  if (!value || !strip_note_value(*value, forms)) return body;
  return kelp_text::json::write(*value);
}

std::string strip_note_stream(std::string bytes, const Forms& forms) {
  // Every reply piece comes through here, and almost none holds the note: the part of a form
  // before its first character that JSON escapes reads the same escaped, so when the bytes lack
  // it the form cannot be there, and neither escaping nor the UTF-8 check is needed.
  bool checked = false;
  std::string escaped;
  for (const std::string& form : forms) {
    const auto head_end = form.begin() + static_cast<std::ptrdiff_t>(std::min(form.size(), kProbe));
    const std::size_t plain = std::find_if(form.begin(), head_end, [](char c) {
                                return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
                              }) - form.begin();
    if (plain > 0 && bytes.find(std::string_view(form).substr(0, plain)) == std::string::npos) continue;
    if (!checked) {
      if (!kelp_text::unicode::valid_utf8(bytes)) return bytes;
      checked = true;
    }
    escaped.clear();
    kelp_text::json::json_escape(form, escaped);
    remove_all(bytes, escaped);
  }
  return bytes;
}

}  // namespace kelp_web::note
