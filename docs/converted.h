#pragma once
// The result of reading one document: immutable once built and shared by reference count, so the
// result cache and every caller hold the same instance.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace kelp_docs {

// What kind of text `Converted::markdown` is; the chat-site document checks name and type the
// replacement file after it.
enum class TextForm : std::uint8_t {
  Plain = 0,     // the file's own decoded text
  Markdown = 1,  // Markdown made from a document or a workbook of several sheets
  Csv = 2,       // a workbook of one sheet
};

struct Converted {
  std::string markdown;
  std::uint32_t pages = 0;           // 1 for text files
  std::uint32_t scanned_pages = 0;   // pages that held only images (PDF)
  std::uint32_t images_dropped = 0;  // images left out of the text
  TextForm form = TextForm::Markdown;
  // Pages the PDF engine could not load; each is marked in the text where it stood.
  std::uint32_t unreadable_pages = 0;

  friend bool operator==(const Converted&, const Converted&) = default;
};

using ConvertedPtr = std::shared_ptr<const Converted>;

// {"markdown", "pages", "scanned_pages", "images_dropped", "unreadable_pages"} in this order;
// `form` is not part of it.
boost::json::object to_json(const Converted& c);

}  // namespace kelp_docs
