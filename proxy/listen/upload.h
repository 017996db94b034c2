#pragma once
// The Claude desktop app uploads an attached document to the Claude site as a multipart form
// before the message that refers to it. These are the pieces that let Kelp read that form, have
// the document checked and redacted like one attached on the site, and write the form again with
// the file replaced by its redacted text (every other byte kept).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/documents.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::upload {

// One part of a form: byte offsets into the body it was read from, and what its
// Content-Disposition names.
struct Part {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::string_view data;   // after the blank line that ends its headers, up to the CR LF before the next delimiter
  std::size_t start = 0;   // its first header byte
  std::size_t end = 0;     // the CR LF before the next delimiter
};

// A multipart/form-data body read strictly: any part that breaks the format makes the whole body
// unreadable. It refers to the body and must not outlive it.
class Form {
 public:
  static std::optional<Form> parse(std::string_view content_type, std::string_view body);

  const std::vector<Part>& parts() const { return parts_; }
  std::string_view body() const { return body_; }
  // The first part named exactly "file" that has a filename (an empty one counts).
  const Part* file() const;
  // The data of the first part named `name` without a filename, when it is UTF-8.
  std::optional<std::string> field(std::string_view name) const;
  // The body with the file part's headers and content replaced; the rest byte for byte. The
  // body unchanged without a file part.
  std::string with_file(std::string_view name, std::string_view media_type, std::string_view content) const;

 private:
  std::string_view body_;
  std::vector<Part> parts_;
};

// The value of `; param="..."` in a Content-Disposition line (the name compared without regard
// to ASCII case), with "%22", "%0D" and "%0A" decoded.
std::optional<std::string> disposition(std::optional<std::string_view> line, std::string_view param);

// The chat the desktop app used last: remembered by the chat and completion rewrites; seen less
// than 30 minutes before, it is recent.
void seen_chat(std::string id);
std::optional<std::string> recent_chat(std::uint64_t now_ms);
inline constexpr std::uint64_t kRecentChatMs = 1'800'000;

// The desktop uploads' own drafts (never the browser's).
kelp_web::documents::Drafts& drafts();

// Where an upload's document is numbered. An upload does not say which chat it belongs to (the
// app shows nothing of a new chat until its first message, and a file may be attached in any
// older chat it reopens), so it goes to a draft whose numbers are taken apart from every scope's
// (`ManagedVault::number_apart`), and waits there for the next chat call, which adopts them
// under those numbers. Further uploads before that call go to the same draft, so the files of
// one message share their numbering.
struct Placement {
  std::optional<std::string> draft;  // the app's upload id, else "upload-" and the time
  friend bool operator==(const Placement&, const Placement&) = default;
};
// The place for an upload at `now` whose form names `client_id` (the app's own upload id).
Placement place_upload(std::uint64_t now, const std::optional<std::string>& client_id);
// What came of the upload at `place`: a document redacted there waits for the next chat call;
// otherwise the place is given up unless another upload filled it, so that an upload refused
// (say for an unusable id) does not hold the place for the ones after it.
void placed(std::uint64_t now, const Placement& place, bool redacted);
// The chat call of conversation `chat`, about to be redacted in `scope`, takes the waiting
// documents' values under their own numbers, which no scope had taken, so its replies restore
// the documents and never another chat's values under the same placeholders, whether the chat is
// new or already has values. Should one of those numbers be taken in the chat after all, nothing
// moves; that is logged.
void settle_uploads(Core& core, std::string_view chat, const kelp_engine::ScopeId& scope);
// Forgets the waiting uploads and the chat seen last.
void forget_for_testing();

// What to do with an upload.
struct Verdict {
  enum class Kind { send_new, send_unchanged, refuse } kind = Kind::send_unchanged;
  std::string text;  // the new body, or the refusal's message
};

inline constexpr std::string_view kUnreadableUpload = "Kelp couldn't read this upload, so it was not sent.";
inline constexpr std::string_view kBlockedFile = "Kelp blocked this file.";
inline constexpr std::string_view kUnredactedFile = "Kelp couldn't redact this file, so it was not sent.";

// Reads the form, has its file decided by the document checks (in the scope of a draft numbered
// apart) and answers the body to send or the refusal.
boost::asio::awaitable<Verdict> verdict(std::shared_ptr<Core> core, std::string_view content_type,
                                        std::string_view body);

}  // namespace kelp_proxy::upload
