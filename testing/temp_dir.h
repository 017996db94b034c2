#pragma once
// A temporary folder for one test, removed with everything in it when the object goes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace kelp_testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelp-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The source folder the build was made from (a file the build writes).
const char* source_dir_default();

// The source tree, for fixtures committed beside the tests (ctest sets KELP_SOURCE_DIR; the build
// records it too).
inline std::filesystem::path source_dir() {
  const char* d = std::getenv("KELP_SOURCE_DIR");
  if (d && *d) return std::filesystem::path(d);
  return std::filesystem::path(source_dir_default());
}

// The permission bits of a file or folder (setuid, setgid and sticky included); ~0u when it
// cannot be read, so that no expected mode matches.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

}  // namespace kelp_testing
