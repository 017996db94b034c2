#pragma once
// PDFium bound at run time: the library is opened by path and its C functions resolved by name,
// so Kelp builds and runs without it and the user installs it as a component (or names one).
// Only the functions the text extraction needs are declared here, with PDFium's own C types.
#include <memory>
#include <mutex>
#include <string>

#include "platform/expected.h"

namespace kelp_docs::pdfium {

// PDFium's handles and records, as its public headers declare them.
using Document = struct FpdfDocument*;
using PageHandle = struct FpdfPage*;
using TextPage = struct FpdfTextPage*;
using PageObject = struct FpdfPageObject*;
struct RectF {
  float left, top, right, bottom;
};
struct Matrix {
  float a, b, c, d, e, f;
};

// FPDF_GetLastError codes.
inline constexpr unsigned long kErrPassword = 4;
inline constexpr unsigned long kErrSecurity = 5;
// FPDFPageObj_GetType of an image.
inline constexpr int kPageObjImage = 3;

struct Api {
  void (*InitLibrary)();
  Document (*LoadMemDocument64)(const void* data, std::size_t size, const char* password);
  unsigned long (*GetLastError)();
  void (*CloseDocument)(Document);
  int (*GetPageCount)(Document);
  PageHandle (*LoadPage)(Document, int index);
  void (*ClosePage)(PageHandle);
  float (*GetPageHeightF)(PageHandle);
  TextPage (*TextLoadPage)(PageHandle);
  void (*TextClosePage)(TextPage);
  int (*TextCountChars)(TextPage);
  unsigned int (*TextGetUnicode)(TextPage, int index);
  int (*TextIsHyphen)(TextPage, int index);
  int (*TextGetLooseCharBox)(TextPage, int index, RectF* rect);
  int (*TextGetCharOrigin)(TextPage, int index, double* x, double* y);
  double (*TextGetFontSize)(TextPage, int index);
  int (*TextGetMatrix)(TextPage, int index, Matrix* matrix);
  int (*PageCountObjects)(PageHandle);
  PageObject (*PageGetObject)(PageHandle, int index);
  int (*PageObjGetType)(PageObject);
};

// One bound and initialised PDFium library. The library stays loaded for the rest of the process.
class Engine {
 public:
  // Opens the library at `path` (lazy binding, local symbols), resolves every function of `Api`
  // and initialises the library. The failure text is the dynamic loader's message.
  static kelp::expected<std::shared_ptr<const Engine>, std::string> bind(const std::string& path);

  const Api& api() const { return api_; }
  const std::string& path() const { return path_; }

  // PDFium is not thread-safe: every call into any bound library happens under this one lock.
  static std::mutex& lock();

 private:
  Engine() = default;
  Api api_{};
  std::string path_;
};

using Bound = kelp::expected<std::shared_ptr<const Engine>, std::string>;

// A binding made at most once: the first call binds from the path it is given and every later
// call answers that same outcome, a failure included, whatever path it is given.
class Slot {
 public:
  const Bound& bind_once(const std::string& path);
  // Whether a first call happened.
  bool filled() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<const Bound> bound_;
};

// The process's slot: PDFium is bound once per process.
Slot& process_slot();

}  // namespace kelp_docs::pdfium
