// The frame and protobuf readers over arbitrary bytes: nothing may crash, hang or read out of
// bounds; a text function that changes nothing changes no byte; a frame rewritten without change
// is the frame as it was; and a strict redaction or a restoration of any body either fails with a
// message or gives a body framed exactly when the input was.
#include "adapters/claude_web_session.h"
#include "adapters/fuzz_support.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::claude_web;
using namespace kelp_adapters::fuzz_support;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto same = [](std::string_view t, FieldPath) { return std::string(t); };
  auto louder = [](std::string_view t, FieldPath) { return std::string(t) + "!"; };

  check(!rewrite(body, same));
  if (auto n = count_text_parse(body)) {
    std::vector<std::string> texts;
    collect_text(body, texts);
    check(texts.size() == *n);
    auto changed = rewrite(body, louder);
    check(changed.has_value() == (*n > 0));
    if (changed) check(is_message(*changed));
  } else {
    check(!is_message(body));
  }
  (void)append_to_last_text(body, "[EMA");
  (void)conversation_id(body);
  (void)has_prompt_text(body);
  (void)text_values(body);

  if (auto frames = split_frames(body)) {
    std::string again;
    for (const Frame& f : *frames) {
      const std::string one = rewrite_frame(f.flags, f.payload, same, 1 << 16);
      std::string expected;
      put_frame(f.flags, f.payload, expected);
      check(one == expected);
      again += one;
    }
    check(again == body);
  }
  (void)gunzip(body, 1 << 16);

  ChatSession session(world().engine, world().scope, 1 << 16);
  auto redacted = session.redact_strict(body);
  if (redacted) check(split_frames(redacted->body).has_value() == split_frames(body).has_value());
  const std::string restored = session.restore_response(body).body;
  check(split_frames(restored).has_value() == split_frames(body).has_value() || restored == body);
  return 0;
}
