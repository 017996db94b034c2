#include "docs/pdfium.h"

#include <dlfcn.h>

namespace kelp_docs::pdfium {
namespace {

std::string loader_error(std::string_view fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(fallback);
}

template <class F>
bool resolve(void* lib, const char* name, F& out, std::string& error) {
  ::dlerror();
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    error = loader_error(std::string(name) + ": symbol not found");
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

std::mutex& Engine::lock() {
  static std::mutex mu;
  return mu;
}

kelp::expected<std::shared_ptr<const Engine>, std::string> Engine::bind(const std::string& path) {
  std::lock_guard guard(lock());
  ::dlerror();
  void* lib = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return kelp::make_unexpected(loader_error(path + ": cannot open the library"));

  std::shared_ptr<Engine> e(new Engine);
  e->path_ = path;
  Api& a = e->api_;
  std::string error;
  const bool ok = resolve(lib, "FPDF_InitLibrary", a.InitLibrary, error) &&
                  resolve(lib, "FPDF_LoadMemDocument64", a.LoadMemDocument64, error) &&
                  resolve(lib, "FPDF_GetLastError", a.GetLastError, error) &&
                  resolve(lib, "FPDF_CloseDocument", a.CloseDocument, error) &&
                  resolve(lib, "FPDF_GetPageCount", a.GetPageCount, error) &&
                  resolve(lib, "FPDF_LoadPage", a.LoadPage, error) &&
                  resolve(lib, "FPDF_ClosePage", a.ClosePage, error) &&
                  resolve(lib, "FPDF_GetPageHeightF", a.GetPageHeightF, error) &&
                  resolve(lib, "FPDFText_LoadPage", a.TextLoadPage, error) &&
                  resolve(lib, "FPDFText_ClosePage", a.TextClosePage, error) &&
                  resolve(lib, "FPDFText_CountChars", a.TextCountChars, error) &&
                  resolve(lib, "FPDFText_GetUnicode", a.TextGetUnicode, error) &&
                  resolve(lib, "FPDFText_IsHyphen", a.TextIsHyphen, error) &&
                  resolve(lib, "FPDFText_GetLooseCharBox", a.TextGetLooseCharBox, error) &&
                  resolve(lib, "FPDFText_GetCharOrigin", a.TextGetCharOrigin, error) &&
                  resolve(lib, "FPDFText_GetFontSize", a.TextGetFontSize, error) &&
                  resolve(lib, "FPDFText_GetMatrix", a.TextGetMatrix, error) &&
                  resolve(lib, "FPDFPage_CountObjects", a.PageCountObjects, error) &&
                  resolve(lib, "FPDFPage_GetObject", a.PageGetObject, error) &&
                  resolve(lib, "FPDFPageObj_GetType", a.PageObjGetType, error);
  if (!ok) {
    ::dlclose(lib);
    return kelp::make_unexpected(error);
  }
  // The handle is kept open for the life of the process: readers may hold the functions anywhere.
  a.InitLibrary();
  return std::shared_ptr<const Engine>(std::move(e));
}

const Bound& Slot::bind_once(const std::string& path) {
  std::lock_guard guard(mu_);
  if (!bound_) bound_ = std::make_unique<const Bound>(Engine::bind(path));
  return *bound_;
}

bool Slot::filled() const {
  std::lock_guard guard(mu_);
  return bound_ != nullptr;
}

Slot& process_slot() {
  static Slot slot;
  return slot;
}

}  // namespace kelp_docs::pdfium
