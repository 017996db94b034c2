#pragma once
// The file types in priority order: picks the type of a file by its content first and its name
// second, reads it within the limits of the read, and keeps the latest results in a small cache.
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "docs/handler.h"

namespace kelp_docs::types::pdf {
class PdfType;
}

namespace kelp_docs::registry {

using handler::FileTypePtr;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kCacheEntries = 32;

// A read and the type that read it.
using FileResult = kelp::expected<std::pair<FileTypePtr, ConvertedPtr>, DocError>;

// Thread-safe. The cache lock is held only around one lookup or one insert, never during a read.
class Registry {
 public:
  // Fails with "two file types are called {}" when two types share a format name.
  static kelp::expected<std::shared_ptr<Registry>, std::string> create(std::vector<FileTypePtr> types);
  // The built-in types in their order, which decides the type when several match and is the
  // order every type list is shown in: the given PDF type, Word, PowerPoint, Excel, then the
  // text, data and code types.
  static std::shared_ptr<Registry> builtin(std::shared_ptr<const types::pdf::PdfType> pdf);

  // Reads `bytes` as `type`: a file over `max_bytes` is TooLarge; results of cached types come
  // from the cache when the same type read the same bytes under the same limits, except the
  // errors that may not recur (NotInstalled, Timeout, PdfiumLoad), which are never kept.
  ReadResult read(const handler::FileType& type, std::string_view bytes, const Limits& limits) const;
  // The first type whose content test says yes, else the first whose name matches; UnknownType
  // when none does, TypeDisabled (with its label) when `enabled` says no for it.
  FileResult read_file(std::string_view file_name, std::string_view bytes, const Limits& limits,
                       const std::function<bool(const handler::FileType&)>& enabled) const;
  void clear_cache() const;

  std::span<const FileTypePtr> types() const { return types_; }
  std::size_t cached_entries() const;

 private:
  explicit Registry(std::vector<FileTypePtr> types) : types_(std::move(types)) {}

  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    ReadResult result;
  };

  std::vector<FileTypePtr> types_;
  mutable std::mutex mu_;
  mutable std::list<Entry> lru_;  // most recently used first
  mutable std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

// SHA-256 over the type's name, a zero byte, the document and the printed limits.
Key cache_key(std::string_view type_name, std::string_view bytes, const Limits& limits);

}  // namespace kelp_docs::registry
