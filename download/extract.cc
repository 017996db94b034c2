#include "download/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace kelp_download {
namespace {

constexpr std::size_t kBlock = 32 * 1024;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;

std::string system_text(const std::filesystem::path& p, int err) {
  return p.string() + ": " + std::error_code(err, std::system_category()).message();
}

std::string reader_text(archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s && *s ? std::string(s) : std::string(fallback);
}

// The path's parts: a leading "/" kept as one, a leading "." kept, empty and inner "." parts gone.
std::vector<std::string_view> parts(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.push_back(part);
    i = j + 1;
  }
  return out;
}

// Copies the current entry's data into `target`, flushed to stable storage.
kelp::expected<void, DownloadError> copy_entry(archive* a, const std::filesystem::path& target, bool zip) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kelp::unexpected(DownloadError::io(system_text(target, errno)));
  auto fail = [&](DownloadError e) -> kelp::expected<void, DownloadError> {
    ::close(fd);
    return kelp::unexpected(std::move(e));
  };
  std::vector<char> buf(kBlock);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      std::string text = reader_text(a, "the archive entry could not be read");
      // An entry the zip reader cannot handle at all (its method, its encryption) is a failed
      // download; a broken stream is a read failure.
      if (zip && n == ARCHIVE_FAILED) return fail(DownloadError::failed(std::move(text)));
      return fail(DownloadError::io(std::move(text)));
    }
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(DownloadError::io(system_text(target, errno)));
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (::fsync(fd) != 0) return fail(DownloadError::io(system_text(target, errno)));
  if (::close(fd) != 0) return kelp::unexpected(DownloadError::io(system_text(target, errno)));
  return {};
}

// The archive opened for reading. Failing to open the file is an I/O error; a file the reader
// does not take is `failed` for zip and `io` for tar, like every later reader failure.
struct Opened {
  Reader reader;
  int fd = -1;
  Opened() = default;
  Opened(Opened&& o) noexcept : reader(std::move(o.reader)), fd(std::exchange(o.fd, -1)) {}
  Opened& operator=(Opened&&) = delete;
  ~Opened() {
    reader.reset();
    if (fd >= 0) ::close(fd);
  }
  archive* get() const { return reader.get(); }
};

kelp::expected<Opened, DownloadError> open_archive(const std::filesystem::path& path, bool zip) {
  Opened o;
  o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (o.fd < 0) return kelp::unexpected(DownloadError::io(system_text(path, errno)));
  o.reader.reset(archive_read_new());
  if (!o.reader) return kelp::unexpected(DownloadError::io("out of memory"));
  if (zip) {
    archive_read_support_format_zip_seekable(o.get());
  } else {
    archive_read_support_filter_gzip(o.get());
    archive_read_support_format_tar(o.get());
  }
  if (archive_read_open_fd(o.get(), o.fd, kBlock) != ARCHIVE_OK) {
    std::string text = reader_text(o.get(), "not a readable archive");
    return kelp::unexpected(zip ? DownloadError::failed(std::move(text)) : DownloadError::io(std::move(text)));
  }
  return o;
}

// The one walk both formats share: zip names compare exactly, tar paths by component; a reader
// failure is `failed` for zip and `io` for tar.
kelp::expected<void, DownloadError> extract(const std::filesystem::path& archive_path, std::string_view member,
                                            const std::filesystem::path& target, bool zip) {
  auto a = open_archive(archive_path, zip);
  if (!a) return kelp::unexpected(std::move(a.error()));
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a->get(), &entry);
    if (rc == ARCHIVE_EOF) return kelp::unexpected(DownloadError::failed("not in the archive"));
    if (rc < ARCHIVE_WARN) {
      std::string text = reader_text(a->get(), "not a readable archive");
      return kelp::unexpected(zip ? DownloadError::failed(std::move(text)) : DownloadError::io(std::move(text)));
    }
    const char* name = archive_entry_pathname(entry);
    if (!name) {
      if (zip) continue;
      return kelp::unexpected(DownloadError::io("an archive entry has no readable path"));
    }
    if (zip ? member != name : !same_entry_path(name, member)) continue;
    if (zip && archive_entry_is_encrypted(entry))
      return kelp::unexpected(DownloadError::failed("the entry is encrypted"));
    if (archive_entry_filetype(entry) != AE_IFREG)
      return kelp::unexpected(DownloadError::failed("not a regular file"));
    return copy_entry(a->get(), target, zip);
  }
}

}  // namespace

bool same_entry_path(std::string_view stored, std::string_view wanted) { return parts(stored) == parts(wanted); }

kelp::expected<void, DownloadError> extract_zip(const std::filesystem::path& archive, std::string_view member,
                                                const std::filesystem::path& target) {
  return extract(archive, member, target, true);
}

kelp::expected<void, DownloadError> extract_tar_gz(const std::filesystem::path& archive, std::string_view member,
                                                   const std::filesystem::path& target) {
  return extract(archive, member, target, false);
}

}  // namespace kelp_download
