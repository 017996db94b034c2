// A stand-in for the PDFium library with the C functions Kelp binds, over the text format of
// pdfium_standin.h. Built as a shared library for the document tests only.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Char {
  unsigned code = 0;
  float left = 0, top = 0, right = 0, bottom = 0, ox = 0, oy = 0, size = 0, d = 1;
  bool hyphen = false, hyphen_unknown = false, box = true, origin = true, matrix = true;
};
struct Page {
  float height = 0;
  unsigned images = 0;
  bool unloadable = false, notext = false;
  int delay_ms = 0;
  std::vector<Char> chars;
};
struct Doc {
  std::vector<Page> pages;
};
struct Object {
  int type;
};

unsigned long g_last_error = 0;
int g_pages_loaded = 0;
Object g_image{3};
Object g_path{2};

bool parse(const char* data, std::size_t size, Doc& doc, unsigned long& error) {
  std::istringstream in(std::string(data, size));
  std::string line;
  std::getline(in, line);
  if (line.rfind("%PDF-standin", 0) != 0) {
    error = 3;
    return false;
  }
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind;
    l >> kind;
    if (kind == "error") {
      l >> error;
      return false;
    }
    if (kind == "page") {
      Page p;
      l >> p.height >> p.images;
      for (std::string opt; l >> opt;) {
        if (opt == "unloadable") p.unloadable = true;
        else if (opt == "notext") p.notext = true;
        else if (opt.rfind("delay=", 0) == 0) p.delay_ms = std::atoi(opt.c_str() + 6);
      }
      doc.pages.push_back(p);
    } else if (kind == "c" && !doc.pages.empty()) {
      Char c;
      l >> std::hex >> c.code >> std::dec >> c.left >> c.top >> c.right >> c.bottom >> c.ox >> c.oy >> c.size >> c.d;
      for (std::string flag; l >> flag;) {
        if (flag == "hyphen") c.hyphen = true;
        else if (flag == "hyphen-unknown") c.hyphen_unknown = true;
        else if (flag == "nobox") c.box = false;
        else if (flag == "noorigin") c.origin = false;
        else if (flag == "nomatrix") c.matrix = false;
      }
      doc.pages.back().chars.push_back(c);
    }
  }
  return true;
}

const Char* at(void* text, int i) {
  auto* p = static_cast<Page*>(text);
  if (i < 0 || static_cast<std::size_t>(i) >= p->chars.size()) return nullptr;
  return &p->chars[static_cast<std::size_t>(i)];
}

}  // namespace

extern "C" {

struct FsRectF {
  float left, top, right, bottom;
};
struct FsMatrix {
  float a, b, c, d, e, f;
};

__attribute__((visibility("default"))) void FPDF_InitLibrary() {}

__attribute__((visibility("default"))) void* FPDF_LoadMemDocument64(const void* data, std::size_t size, const char*) {
  g_pages_loaded = 0;
  auto* doc = new Doc;
  unsigned long error = 0;
  if (!parse(static_cast<const char*>(data), size, *doc, error)) {
    delete doc;
    g_last_error = error;
    return nullptr;
  }
  g_last_error = 0;
  return doc;
}
__attribute__((visibility("default"))) unsigned long FPDF_GetLastError() { return g_last_error; }
__attribute__((visibility("default"))) void FPDF_CloseDocument(void* doc) { delete static_cast<Doc*>(doc); }
__attribute__((visibility("default"))) int FPDF_GetPageCount(void* doc) {
  return static_cast<int>(static_cast<Doc*>(doc)->pages.size());
}
__attribute__((visibility("default"))) void* FPDF_LoadPage(void* doc, int index) {
  ++g_pages_loaded;
  Page& p = static_cast<Doc*>(doc)->pages.at(static_cast<std::size_t>(index));
  if (p.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(p.delay_ms));
  return p.unloadable ? nullptr : &p;
}
__attribute__((visibility("default"))) void FPDF_ClosePage(void*) {}
__attribute__((visibility("default"))) float FPDF_GetPageHeightF(void* page) { return static_cast<Page*>(page)->height; }
__attribute__((visibility("default"))) void* FPDFText_LoadPage(void* page) {
  return static_cast<Page*>(page)->notext ? nullptr : page;
}
__attribute__((visibility("default"))) void FPDFText_ClosePage(void*) {}
__attribute__((visibility("default"))) int FPDFText_CountChars(void* text) {
  return static_cast<int>(static_cast<Page*>(text)->chars.size());
}
__attribute__((visibility("default"))) unsigned FPDFText_GetUnicode(void* text, int i) {
  const Char* c = at(text, i);
  return c ? c->code : 0;
}
__attribute__((visibility("default"))) int FPDFText_IsHyphen(void* text, int i) {
  const Char* c = at(text, i);
  if (!c || c->hyphen_unknown) return -1;
  return c->hyphen ? 1 : 0;
}
__attribute__((visibility("default"))) int FPDFText_GetLooseCharBox(void* text, int i, FsRectF* r) {
  const Char* c = at(text, i);
  if (!c || !c->box) return 0;
  *r = {c->left, c->top, c->right, c->bottom};
  return 1;
}
__attribute__((visibility("default"))) int FPDFText_GetCharOrigin(void* text, int i, double* x, double* y) {
  const Char* c = at(text, i);
  if (!c || !c->origin) return 0;
  *x = c->ox;
  *y = c->oy;
  return 1;
}
__attribute__((visibility("default"))) double FPDFText_GetFontSize(void* text, int i) {
  const Char* c = at(text, i);
  return c ? c->size : 0;
}
__attribute__((visibility("default"))) int FPDFText_GetMatrix(void* text, int i, FsMatrix* m) {
  const Char* c = at(text, i);
  if (!c || !c->matrix) return 0;
  *m = {1, 0, 0, c->d, 0, 0};
  return 1;
}
__attribute__((visibility("default"))) int FPDFPage_CountObjects(void* page) {
  return static_cast<int>(static_cast<Page*>(page)->images) + 1;  // the images and one path
}
__attribute__((visibility("default"))) void* FPDFPage_GetObject(void* page, int i) {
  return static_cast<unsigned>(i) < static_cast<Page*>(page)->images ? &g_image : &g_path;
}
__attribute__((visibility("default"))) int FPDFPageObj_GetType(void* object) { return static_cast<Object*>(object)->type; }

// For tests: how many pages the last document loaded.
__attribute__((visibility("default"))) int kelp_standin_pages_loaded() { return g_pages_loaded; }

}  // extern "C"
