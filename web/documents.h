#pragma once
// Documents attached on a chat site (or uploaded by a desktop app): read into text, redacted in
// the chat's scope and answered with pass, replace (a redacted text file in place of the
// original) or block. The reading itself happens between `begin` and `finish`, on the caller's
// blocking pool. A file attached before its chat exists is redacted in a draft's scope, which
// `Drafts` remembers so that the message sent with it later uses the same placeholders.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "docs/converted.h"
#include "engine/kind.h"
#include "platform/expected.h"
#include "web/records.h"
#include "web/settings.h"

namespace kelp_web::host {
class Host;
}

namespace kelp_web::documents {

// How long a draft's scope stays usable for the message it belongs to.
inline constexpr std::uint64_t kDraftLifetimeMs = 21'600'000;
// Longer draft ids are not taken as drafts: the id comes from the page.
inline constexpr std::size_t kMaxDraftIdBytes = 128;
// Longer chat ids in a page path are not taken as chats.
inline constexpr std::size_t kMaxChatIdBytes = 64;

// "web-draft:" and the id: the key of a draft's scope.
std::string draft_key(std::string_view id);

// The drafts that documents were redacted under, with the time each was added. Its own mutex
// is held only inside add and take.
class Drafts {
 public:
  static constexpr std::size_t kMaxDrafts = 1024;

  // Drops the drafts that are kDraftLifetimeMs old, then the oldest while kMaxDrafts or more
  // remain, then adds (or renews) `id` at `now`.
  void add(std::string id, std::uint64_t now);
  // Removes the draft; its scope when it was there and younger than kDraftLifetimeMs.
  std::optional<kelp_engine::ScopeId> take(host::Host& host, const std::optional<std::string>& id);

  std::size_t size();
  bool contains(std::string_view id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> added_;
};

// A document that `begin` let through to be read.
struct PendingRead {
  settings::Activity activity;
  std::string name;
  std::string page;
  std::string bytes;  // decoded
  std::optional<std::string> draft;
  std::string site;
  settings::Mode mode = settings::Mode::redact;
};

using Begun = std::variant<DocDecision, PendingRead>;
// The reader's result: the converted document, or the reader's message.
using ReadOutcome = kelp::expected<std::shared_ptr<const kelp_docs::Converted>, std::string>;

// What can be answered without reading the document, or the document to read.
Begun begin(host::Host& host, DocRequest request);
// The decision for a read document; records the exchange.
DocDecision finish(host::Host& host, PendingRead read, const ReadOutcome& result, Drafts& drafts);
// A document that cannot be checked, handled as behavior.unsupported_content says; recorded.
DocDecision unreadable(host::Host& host, PendingRead read, std::string_view reason);

// "the file is {mb} MB, more than the {max} MB allowed".
std::string too_large(std::uint64_t mb, std::uint64_t max);
// Bytes in MiB, rounded up.
std::uint64_t mib_up(std::uint64_t bytes);

struct NamedFile {
  std::string name;
  std::string mime;
};
// The replacement file's name and type after the form of its text.
NamedFile redacted_name(kelp_docs::TextForm form, std::string_view name, std::string_view stem);
// The name's last path component, without its extension unless that leaves nothing.
std::string_view stem_of(std::string_view name);

// The chat id in a page path of the site: the segment after the first "chat" (Claude) or "c"
// (ChatGPT) that has one after it, when it is a plain id of at most kMaxChatIdBytes bytes.
std::optional<std::string_view> chat_id(std::string_view site, std::string_view page);
// The scope of that chat.
std::optional<kelp_engine::ScopeId> chat_scope(host::Host& host, std::string_view site, std::string_view page);

// Moves the draft's values into the chat's scope; problems are only logged.
void adopt(host::Host& host, const kelp_engine::ScopeId& draft, const kelp_engine::ScopeId& chat);

}  // namespace kelp_web::documents
