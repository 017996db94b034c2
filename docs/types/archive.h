#pragma once
// The one way into an Office package (a zip file of XML parts) for the Word, PowerPoint and Excel
// readers: opens the package in place from the file's bytes, refusing encrypted files, files that
// are no zip package and packages of too many parts, and unpacks parts under a per-part and a
// per-file budget, which guards against packages that unpack to far more than they weigh.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/doc_error.h"
#include "platform/expected.h"

namespace kelp_docs::types::archive {

inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::uint64_t kMaxEntryBytes = 50ull << 20;   // unpacked from one part
inline constexpr std::uint64_t kMaxTotalBytes = 200ull << 20;  // unpacked from one package

// One opened package, for one read of one file. It borrows the bytes, which must outlive it. Not
// thread-safe; a read uses its own.
class Archive {
 public:
  // PasswordProtected for the compound-file container Office encrypts into; Unreadable "it isn't
  // an Office file" without the zip signature at the start, "it isn't a valid Office file" when
  // the zip reader cannot open it, "it has more than 10000 parts" past the entry limit.
  static kelp::expected<Archive, DocError> open(std::string_view bytes);
  // The bytes are borrowed: a temporary would be gone before the first part is read.
  static kelp::expected<Archive, DocError> open(std::string&&) = delete;

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // Entries in central-directory order. Names are as stored, with names that are not UTF-8
  // decoded from code page 437, as older tools wrote them.
  std::size_t entries() const;
  const std::vector<std::string>& names() const;
  // The position of the first entry of that name; names compare byte for byte.
  std::optional<std::size_t> position(std::string_view name) const;

  // The entry's bytes, counted against the budgets: at most 50 MiB from one entry and 200 MiB in
  // all (UnpacksTooLarge showing 200 either way). A folder entry is empty and costs nothing.
  // Unreadable "a part of it is damaged" for an encrypted entry, a method other than stored and
  // deflate, bad data or a CRC-32 mismatch.
  kelp::expected<std::string, DocError> unpack(std::size_t position);
  // Unpacks the entry as `unpack` does, counting it against the budgets but keeping none of it
  // (a chunk of memory however large it is): its size.
  kelp::expected<std::uint64_t, DocError> check(std::size_t position);

  // The named part decoded as text: by its byte-order mark (UTF-8 or UTF-16, malformed sequences
  // replaced), else as UTF-8, which must then be valid ("a part of it isn't valid text"). None
  // when there is no such part.
  kelp::expected<std::optional<std::string>, DocError> text(std::string_view name);

  // Bytes unpacked so far; it only grows.
  std::uint64_t unpacked() const;

 private:
  struct State;
  explicit Archive(std::unique_ptr<State> state);
  kelp::expected<std::uint64_t, DocError> read(std::size_t position, std::string* out);
  std::unique_ptr<State> s_;
};

// Whether `bytes` are a zip package holding an entry of that name: the content test of the Office
// types. Never fails; applies neither the encryption test nor the entry limit, except that a
// package whose directory declares more entries than the limit is not opened and holds nothing.
bool has_part(std::string_view bytes, std::string_view name);

}  // namespace kelp_docs::types::archive
