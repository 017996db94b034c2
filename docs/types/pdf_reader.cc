#include "docs/types/pdf_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "docs/layout.h"

namespace kelp_docs::types::pdf {
namespace {

using pdfium::Api;

constexpr std::string_view kMarker = "%PDF-";
constexpr std::size_t kMarkerWindow = 1024;

// Closes a PDFium handle when it goes out of scope.
template <class H>
class Handle {
 public:
  Handle(H h, void (*close)(H)) : h_(h), close_(close) {}
  ~Handle() {
    if (h_) close_(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  H get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  H h_;
  void (*close_)(H);
};

std::string load_error_text(unsigned long code) {
  switch (code) {
    case 1: return "unknown error";
    case 2: return "the file could not be opened";
    case 3: return "damaged or not a PDF";
    case 6: return "page not found or content error";
    default: return fmt::format("PDFium error {}", code);
  }
}

bool keep_char(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return true;
  return c >= 0x20 && !(c >= 0x7F && c <= 0x9F);
}

layout::Page read_page(const Api& api, pdfium::PageHandle page, pdfium::TextPage text) {
  layout::Page out;
  const int count = std::max(api.TextCountChars(text), 0);
  out.glyphs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    char32_t c = api.TextGetUnicode(text, i);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
    if (api.TextIsHyphen(text, i) == 1) c = U'-';
    if (!keep_char(c)) continue;
    pdfium::RectF box{};
    if (!api.TextGetLooseCharBox(text, i, &box)) continue;
    layout::Glyph g;
    g.ch = c;
    g.left = std::min(box.left, box.right);
    g.right = std::max(box.left, box.right);
    g.top = std::max(box.top, box.bottom);
    g.bottom = std::min(box.top, box.bottom);
    double x = 0, y = 0;
    g.baseline = api.TextGetCharOrigin(text, i, &x, &y) ? static_cast<float>(y) : g.bottom;
    pdfium::Matrix m{};
    const double font_size = api.TextGetFontSize(text, i);
    g.size = api.TextGetMatrix(text, i, &m) ? static_cast<float>(font_size * m.d) : 0.0f;
    out.glyphs.push_back(g);
  }
  const int objects = api.PageCountObjects(page);
  for (int i = 0; i < objects; ++i) {
    pdfium::PageObject o = api.PageGetObject(page, i);
    if (o && api.PageObjGetType(o) == pdfium::kPageObjImage && out.images < std::numeric_limits<std::uint32_t>::max())
      ++out.images;
  }
  out.height = api.GetPageHeightF(page);
  return out;
}

}  // namespace

bool has_pdf_marker(std::string_view bytes) {
  return bytes.substr(0, kMarkerWindow).find(kMarker) != std::string_view::npos;
}

namespace {

// The pages of the document in `bytes`, under the engine's lock (held by the caller).
kelp::expected<std::vector<layout::Page>, DocError> extract(const Api& api, std::string_view bytes,
                                                            const Limits& limits,
                                                            std::chrono::steady_clock::time_point start) {
  Handle<pdfium::Document> doc(api.LoadMemDocument64(bytes.data(), bytes.size(), nullptr), api.CloseDocument);
  if (!doc) {
    const unsigned long code = api.GetLastError();
    if (code == pdfium::kErrPassword || code == pdfium::kErrSecurity)
      return kelp::make_unexpected(DocError::password_protected());
    return kelp::make_unexpected(DocError::unreadable(load_error_text(code)));
  }
  const auto page_count = static_cast<std::uint32_t>(std::max(api.GetPageCount(doc.get()), 0));
  if (page_count > limits.max_pages) return kelp::make_unexpected(DocError::too_many_pages(page_count, limits.max_pages));

  std::vector<layout::Page> pages;
  pages.reserve(page_count);
  for (std::uint32_t i = 0; i < page_count; ++i) {
    if (std::chrono::steady_clock::now() - start > limits.timeout) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count();
      return kelp::make_unexpected(DocError::timeout(static_cast<std::uint64_t>(seconds)));
    }
    Handle<pdfium::PageHandle> page(api.LoadPage(doc.get(), static_cast<int>(i)), api.ClosePage);
    if (!page) {
      // Kept as a marked gap rather than ending the document here, so a reader of the text
      // knows text is missing and where.
      layout::Page unreadable;
      unreadable.unreadable = true;
      pages.push_back(std::move(unreadable));
      continue;
    }
    Handle<pdfium::TextPage> text(api.TextLoadPage(page.get()), api.TextClosePage);
    if (!text) return kelp::make_unexpected(DocError::unreadable(fmt::format("no text layer on page {}", i + 1)));
    pages.push_back(read_page(api, page.get(), text.get()));
  }
  return pages;
}

}  // namespace

ReadResult PdfReader::read(std::string_view bytes, const Limits& limits) const {
  if (bytes.size() > limits.max_bytes) return kelp::make_unexpected(DocError::too_large(bytes.size(), limits.max_bytes));
  if (!has_pdf_marker(bytes)) return kelp::make_unexpected(DocError::not_pdf());

  // Waiting for another document and loading this one count towards the time limit.
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard reading(mu_);
  kelp::expected<std::vector<layout::Page>, DocError> pages = [&] {
    std::lock_guard calls(pdfium::Engine::lock());
    return extract(engine_->api(), bytes, limits, start);
  }();
  if (!pages) return kelp::make_unexpected(std::move(pages.error()));

  layout::Result laid = layout::markdown(*pages);
  const auto page_count = static_cast<std::uint32_t>(pages->size());
  if (page_count > 0 && laid.scanned_pages == page_count) return kelp::make_unexpected(DocError::scanned_only());
  auto c = std::make_shared<Converted>();
  c->markdown = std::move(laid.markdown);
  c->pages = page_count;
  c->scanned_pages = laid.scanned_pages;
  c->images_dropped = laid.images_dropped;
  c->form = TextForm::Markdown;
  c->unreadable_pages = laid.unreadable_pages;
  return ConvertedPtr(std::move(c));
}

}  // namespace kelp_docs::types::pdf
