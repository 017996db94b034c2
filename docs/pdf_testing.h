#pragma once
// What the PDF tests share: the stand-in and the real PDFium, and the PDFs made for them.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "docs/generated_testing.h"
#include "docs/pdfium.h"
#include "testing/temp_dir.h"

namespace kelp_docs::testing {

// A real PDFium from an npm package, brought by scripts/install-deps.sh for tests and benchmarks.
inline std::string real_path() { return (kelp_testing::source_dir() / ".deps/pdfium/libpdfium.so").string(); }

inline std::shared_ptr<const pdfium::Engine> real() {
  static const pdfium::Bound bound = pdfium::Engine::bind(real_path());
  return bound ? *bound : nullptr;
}

#ifdef KELP_PDFIUM_STANDIN
inline const std::string kStandinPath = KELP_PDFIUM_STANDIN;

inline std::shared_ptr<const pdfium::Engine> standin() {
  static const pdfium::Bound bound = pdfium::Engine::bind(kStandinPath);
  return bound ? *bound : nullptr;
}
#endif

// The folder of PDFs written once per test process by docs/testdata/make_pdfs.py.
inline const std::filesystem::path& pdfs() { return generated("docs/testdata/make_pdfs.py"); }

inline std::string pdf(std::string_view name) { return kelp_testing::read_file(pdfs() / name); }

}  // namespace kelp_docs::testing
