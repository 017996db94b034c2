#include "docs/registry.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <set>

#include "docs/types/docx.h"
#include "docs/types/pdf.h"
#include "docs/types/pptx.h"
#include "docs/types/text.h"
#include "docs/types/xlsx.h"

namespace kelp_docs::registry {
namespace {

// Failures that say nothing lasting about the bytes: the next read may well succeed.
bool keep_in_cache(const ReadResult& r) {
  if (r) return true;
  switch (r.error().kind) {
    case DocErrorKind::NotInstalled:
    case DocErrorKind::Timeout:
    case DocErrorKind::PdfiumLoad: return false;
    default: return true;
  }
}

}  // namespace

Key cache_key(std::string_view type_name, std::string_view bytes, const Limits& limits) {
  Key key{};
  const std::string printed = limits.printed();
  const unsigned char zero = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, type_name.data(), type_name.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestUpdate(ctx, printed.data(), printed.size());
  EVP_DigestFinal_ex(ctx, key.data(), &len);
  EVP_MD_CTX_free(ctx);
  return key;
}

std::size_t Registry::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

kelp::expected<std::shared_ptr<Registry>, std::string> Registry::create(std::vector<FileTypePtr> types) {
  std::set<std::string_view> names;
  for (const FileTypePtr& t : types)
    if (!names.insert(t->format().name).second)
      return kelp::make_unexpected("two file types are called " + std::string(t->format().name));
  return std::shared_ptr<Registry>(new Registry(std::move(types)));
}

std::shared_ptr<Registry> Registry::builtin(std::shared_ptr<const types::pdf::PdfType> pdf) {
  using handler::Group;
  std::vector<FileTypePtr> types{
      std::move(pdf),
      std::make_shared<types::docx::DocxType>(),
      std::make_shared<types::pptx::PptxType>(),
      std::make_shared<types::xlsx::XlsxType>(),
      std::make_shared<types::text::TextType>(types::text::PLAIN, Group::TextAndData),
      std::make_shared<types::text::TextType>(types::text::DATA, Group::TextAndData),
      std::make_shared<types::text::TextType>(types::text::CODE, Group::Code),
  };
  return *create(std::move(types));
}

ReadResult Registry::read(const handler::FileType& type, std::string_view bytes, const Limits& limits) const {
  if (bytes.size() > limits.max_bytes) return kelp::make_unexpected(DocError::too_large(bytes.size(), limits.max_bytes));
  if (!type.cached()) return type.read(bytes, limits);

  const Key key = cache_key(type.format().name, bytes, limits);
  {
    std::lock_guard guard(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->result;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  ReadResult result = type.read(bytes, limits);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  spdlog::debug("document read kind={} ms={} ok={}", type.format().name, ms.count(), result.has_value());
  if (keep_in_cache(result)) {
    std::lock_guard guard(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // Another read of the same bytes finished first: the later result replaces it.
      it->second->result = result;
      lru_.splice(lru_.begin(), lru_, it->second);
    } else {
      lru_.push_front({key, result});
      index_.emplace(key, lru_.begin());
      if (lru_.size() > kCacheEntries) {
        index_.erase(lru_.back().key);
        lru_.pop_back();
      }
    }
  }
  return result;
}

FileResult Registry::read_file(std::string_view file_name, std::string_view bytes, const Limits& limits,
                               const std::function<bool(const handler::FileType&)>& enabled) const {
  const FileTypePtr* chosen = nullptr;
  for (const FileTypePtr& t : types_)
    if (t->sniff(bytes)) {
      chosen = &t;
      break;
    }
  if (!chosen)
    for (const FileTypePtr& t : types_)
      if (t->format().matches_name(file_name)) {
        chosen = &t;
        break;
      }
  if (!chosen) return kelp::make_unexpected(DocError::unknown_type());
  if (!enabled(**chosen)) return kelp::make_unexpected(DocError::type_disabled(std::string((*chosen)->format().label)));
  ReadResult r = read(**chosen, bytes, limits);
  if (!r) return kelp::make_unexpected(std::move(r.error()));
  return std::pair{*chosen, std::move(*r)};
}

void Registry::clear_cache() const {
  std::lock_guard guard(mu_);
  index_.clear();
  lru_.clear();
}

std::size_t Registry::cached_entries() const {
  std::lock_guard guard(mu_);
  return lru_.size();
}

}  // namespace kelp_docs::registry
