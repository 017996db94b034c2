#include "docs/types/archive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "docs/types/charset.h"
#include "text/unicode.h"

namespace kelp_docs::types::archive {
namespace {

constexpr std::string_view kZipSignature("PK\3\4", 4);
constexpr std::string_view kCompoundFile("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::size_t kChunk = 64 << 10;

DocError damaged() { return DocError::unreadable("a part of it is damaged"); }
DocError over_budget() { return DocError::unpacks_too_large(kMaxTotalBytes >> 20); }

std::uint64_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The entry count the end-of-central-directory record declares (its zip64 form when the short
// field overflows), read before the zip reader opens the package, so that a directory of
// hundreds of thousands of tiny entries is refused before a table of them is built. None when
// there is no such record ending exactly at the end of the file.
std::optional<std::uint64_t> declared_entries(std::string_view b) {
  constexpr std::size_t kEocd = 22;
  if (b.size() < kEocd) return std::nullopt;
  const std::size_t lowest = b.size() > kEocd + 0xFFFF ? b.size() - kEocd - 0xFFFF : 0;
  for (std::size_t at = b.size() - kEocd + 1; at-- > lowest;) {
    if (b.compare(at, 4, "PK\5\6") != 0 || at + kEocd + le(b, at + 20, 2) != b.size()) continue;
    std::uint64_t count = le(b, at + 10, 2);
    if (count == 0xFFFF && at >= 20 && b.compare(at - 20, 4, "PK\6\7") == 0) {
      const std::uint64_t record = le(b, at - 20 + 8, 8);
      if (b.size() >= 56 && record <= b.size() - 56 && b.compare(record, 4, "PK\6\6") == 0) count = le(b, record + 32, 8);
    }
    return count;
  }
  return std::nullopt;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using FilePtr = std::unique_ptr<zip_file_t, FileCloser>;

// The zip reader over borrowed bytes; null when they are no zip package it can open.
ZipPtr open_zip(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return nullptr;
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!z) {
    zip_source_free(src);
    return nullptr;
  }
  return ZipPtr(z);
}

bool is_folder(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

}  // namespace

struct Archive::State {
  ZipPtr zip;
  std::vector<std::string> names;
  std::unordered_map<std::string_view, std::size_t> first;  // views into `names`, which never change
  std::uint64_t total = 0;
  std::vector<char> scratch;  // where bytes that are only counted go
};

Archive::Archive(std::unique_ptr<State> state) : s_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

kelp::expected<Archive, DocError> Archive::open(std::string_view bytes) {
  if (bytes.starts_with(kCompoundFile)) return kelp::make_unexpected(DocError::password_protected());
  if (!bytes.starts_with(kZipSignature)) return kelp::make_unexpected(DocError::unreadable("it isn't an Office file"));
  const DocError too_many = DocError::unreadable("it has more than " + std::to_string(kMaxEntries) + " parts");
  if (auto declared = declared_entries(bytes); declared && *declared > kMaxEntries)
    return kelp::make_unexpected(too_many);

  auto s = std::make_unique<State>();
  s->zip = open_zip(bytes);
  if (!s->zip) return kelp::make_unexpected(DocError::unreadable("it isn't a valid Office file"));
  const zip_int64_t n = zip_get_num_entries(s->zip.get(), 0);
  if (n < 0) return kelp::make_unexpected(DocError::unreadable("it isn't a valid Office file"));
  if (static_cast<std::uint64_t>(n) > kMaxEntries) return kelp::make_unexpected(too_many);

  s->names.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    // Names not valid UTF-8 and not flagged as UTF-8 are decoded from code page 437.
    const char* name = zip_get_name(s->zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    s->names.emplace_back(name ? name : "");
  }
  for (std::size_t i = 0; i < s->names.size(); ++i) s->first.try_emplace(s->names[i], i);
  return Archive(std::move(s));
}

std::size_t Archive::entries() const { return s_->names.size(); }
const std::vector<std::string>& Archive::names() const { return s_->names; }
std::uint64_t Archive::unpacked() const { return s_->total; }

std::optional<std::size_t> Archive::position(std::string_view name) const {
  auto it = s_->first.find(name);
  if (it == s_->first.end()) return std::nullopt;
  return it->second;
}

kelp::expected<std::string, DocError> Archive::unpack(std::size_t position) {
  std::string out;
  auto n = read(position, &out);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  return out;
}

kelp::expected<std::uint64_t, DocError> Archive::check(std::size_t position) { return read(position, nullptr); }

kelp::expected<std::uint64_t, DocError> Archive::read(std::size_t position, std::string* kept) {
  if (position >= s_->names.size()) return kelp::make_unexpected(damaged());
  zip_t* z = s_->zip.get();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, position, 0, &st) != 0) return kelp::make_unexpected(damaged());
  // The reader also knows bzip2 and others; Office writes only these two.
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
    return kelp::make_unexpected(damaged());
  auto open_entry = [&] { return FilePtr(zip_fopen_index(z, position, 0)); };
  FilePtr file = open_entry();  // fails for an encrypted entry: no password is ever given
  if (!file) return kelp::make_unexpected(damaged());
  if (is_folder(s_->names[position])) return 0;

  const std::uint64_t allowance = std::min(kMaxEntryBytes, kMaxTotalBytes - s_->total);
  // The declared size bounds nothing (the data may run on past it), but it tells how much to
  // keep: bytes are kept while they stay within it, and only counted once they pass it or when it
  // is over the allowance. A package built to unpack to gigabytes thus costs a chunk of memory,
  // not the allowance.
  const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : UINT64_MAX;
  bool keep = kept && declared <= allowance;
  std::string unused;  // a read that keeps nothing never writes to it
  std::string& out = kept ? *kept : unused;
  if (keep) out.reserve(static_cast<std::size_t>(declared) + 1);
  std::uint64_t count = 0;
  for (;;) {
    // At most the allowance plus one byte is ever read.
    std::uint64_t want = std::min<std::uint64_t>(kChunk, allowance + 1 - count);
    char* into;
    if (keep) {
      want = std::min<std::uint64_t>(want, declared + 1 - count);
      out.resize(static_cast<std::size_t>(count + want));
      into = out.data() + count;
    } else {
      s_->scratch.resize(kChunk);
      into = s_->scratch.data();
    }
    const zip_int64_t got = zip_fread(file.get(), into, want);  // checks the CRC-32 at the end
    if (got < 0) return kelp::make_unexpected(damaged());
    if (keep) out.resize(static_cast<std::size_t>(count) + static_cast<std::size_t>(got));
    if (got == 0) break;
    count += static_cast<std::uint64_t>(got);
    if (count > allowance) return kelp::make_unexpected(over_budget());
    if (keep && count > declared) {
      keep = false;
      std::string().swap(out);
    }
  }
  if (kept && !keep) {
    // Only counted, and within the allowance after all: read it again, now that its size is known.
    file = open_entry();
    if (!file) return kelp::make_unexpected(damaged());
    out.resize(static_cast<std::size_t>(count));
    std::uint64_t at = 0;
    while (at < count) {
      const zip_int64_t got = zip_fread(file.get(), out.data() + at, count - at);
      if (got <= 0) return kelp::make_unexpected(damaged());
      at += static_cast<std::uint64_t>(got);
    }
    char extra;
    if (zip_fread(file.get(), &extra, 1) != 0) return kelp::make_unexpected(damaged());
  }
  s_->total += count;
  return count;
}

kelp::expected<std::optional<std::string>, DocError> Archive::text(std::string_view name) {
  const std::optional<std::size_t> at = position(name);
  if (!at) return std::optional<std::string>();
  auto bytes = unpack(*at);
  if (!bytes) return kelp::make_unexpected(std::move(bytes.error()));
  const charset::Marked m = charset::split_bom(*bytes);
  if (m.bom != charset::Bom::None) return std::optional<std::string>(charset::decode_marked(m));
  if (!kelp_text::unicode::valid_utf8(*bytes)) return kelp::make_unexpected(DocError::unreadable("a part of it isn't valid text"));
  return std::optional<std::string>(std::move(*bytes));
}

bool has_part(std::string_view bytes, std::string_view name) {
  if (!bytes.starts_with(kZipSignature)) return false;
  if (auto declared = declared_entries(bytes); declared && *declared > kMaxEntries) return false;
  ZipPtr z = open_zip(bytes);
  if (!z) return false;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* stored = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (stored && name == stored) return true;
  }
  return false;
}

}  // namespace kelp_docs::types::archive
