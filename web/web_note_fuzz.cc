// The note strippers over any bytes and forms: nothing grows, and input without any form (as it
// stands in JSON text, or raw for JSON bodies) comes back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/json.h"
#include "web/note.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelp_web::note;
  // form \0 body; the form gets the note's two line feeds.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos || cut == 0) return 0;
  const Forms forms{std::string(in.substr(0, cut)) + "\n\n", "Privacy note: [EMAIL_1]\n\n"};
  const std::string body(in.substr(cut + 1));

  const std::string streamed = strip_note_stream(body, forms);
  if (streamed.size() > body.size()) std::abort();
  bool any = false;
  for (const std::string& f : forms) {
    std::string escaped;
    kelp_text::json::json_escape(f, escaped);
    any |= body.find(escaped) != std::string::npos;
  }
  if (!any && streamed != body) std::abort();

  const std::string stripped = strip_note_bytes(body, forms);
  bool raw = false;
  for (const std::string& f : forms) raw |= body.find(f) != std::string::npos;
  // A body whose strings hold no form comes back as it came (raw occurrences are a superset:
  // escapes can hide a form, so only the absent case is checked).
  if (!raw && !any && stripped != body) std::abort();
  return 0;
}
