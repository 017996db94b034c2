#include "download/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "download/extract.h"
#include "platform/dirs.h"

namespace kelp_download {
namespace {

using Result = kelp::expected<void, DownloadError>;

std::string system_text(const std::filesystem::path& p, int err) {
  return p.string() + ": " + std::error_code(err, std::system_category()).message();
}

DownloadError io(const std::filesystem::path& p, const std::error_code& ec) {
  return DownloadError::io(p.string() + ": " + ec.message());
}

std::string joined(std::string_view a, std::string_view b) { return std::string(a) + ": " + std::string(b); }

// A single folder or file name: nothing in a table may point outside its store.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Why the component cannot be installed as its table stands, if it cannot.
std::optional<std::string> refusal(const Component& c) {
  if (!c.unavailable.empty()) return joined(c.name, c.unavailable);
  if (!plain_name(c.name)) return joined(c.name, "not a plain folder name");
  for (const ComponentFile& f : c.files) {
    if (!plain_name(f.path)) return joined(c.name, joined(f.path, "not a plain file name"));
    if (f.url.empty() || f.sha256.empty()) return joined(c.name, joined(f.path, "no checked source"));
  }
  return std::nullopt;
}

struct DigestCloser {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The download file being written: closed when dropped.
class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result open(const std::filesystem::path& p) {
    path_ = p;
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return kelp::unexpected(DownloadError::io(system_text(p, errno)));
    return {};
  }

  Result write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kelp::unexpected(DownloadError::io(system_text(path_, errno)));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result sync_and_close() {
    if (::fsync(fd_) != 0) return kelp::unexpected(DownloadError::io(system_text(path_, errno)));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return kelp::unexpected(DownloadError::io(system_text(path_, errno)));
    return {};
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

bool is_tar_gz(std::string_view url) { return url.ends_with(".tgz") || url.ends_with(".tar.gz"); }

struct Totals {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// Downloads one file into `staging`, checks it and puts it (or its archive member) in place there.
boost::asio::awaitable<Result> fetch(const kelp_net::Client& client, const ComponentFile& file,
                                     const std::filesystem::path& staging, Totals& totals, const Progress& progress) {
  const std::string url(file.url);
  kelp_net::Request request;
  request.url = url;
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return kelp::unexpected(DownloadError::failed(joined(url, sent.error().message)));
  kelp_net::Response& response = *sent;
  if (response.status() >= 400)
    co_return kelp::unexpected(
        DownloadError::failed(joined(url, "the server answered with HTTP status " + std::to_string(response.status()))));

  const std::filesystem::path download = staging / (std::string(file.path) + ".download");
  OutFile out;
  if (auto opened = out.open(download); !opened) co_return opened;

  std::unique_ptr<EVP_MD_CTX, DigestCloser> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    co_return kelp::unexpected(DownloadError::io("SHA-256 is not available"));

  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return kelp::unexpected(DownloadError::failed(joined(url, piece.error().message)));
    if (!*piece) break;
    const std::string& data = **piece;
    received += data.size();
    if (received > file.size)  // this piece is not written: the file never holds more than expected
      co_return kelp::unexpected(
          DownloadError::failed(joined(url, "larger than the expected " + std::to_string(file.size) + " bytes")));
    EVP_DigestUpdate(digest.get(), data.data(), data.size());
    if (auto wrote = out.write(data); !wrote) co_return wrote;
    if (progress) progress(totals.done + received, totals.total);
  }
  if (auto closed = out.sync_and_close(); !closed) co_return closed;

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  const std::string got = hex(md, md_len);
  if (received != file.size || got != file.sha256) {
    std::error_code ignored;
    std::filesystem::remove(download, ignored);
    co_return kelp::unexpected(DownloadError::failed(
        joined(url, "got " + std::to_string(received) + " bytes with SHA-256 " + got + "; expected " +
                        std::to_string(file.size) + " bytes with " + std::string(file.sha256))));
  }

  const std::filesystem::path target = staging / std::string(file.path);
  if (!file.member) {
    if (::rename(download.c_str(), target.c_str()) != 0)
      co_return kelp::unexpected(DownloadError::io(system_text(target, errno)));
  } else {
    Result extracted = is_tar_gz(file.url) ? extract_tar_gz(download, *file.member, target)
                                           : extract_zip(download, *file.member, target);
    std::error_code ignored;
    std::filesystem::remove(download, ignored);
    if (!extracted) {
      const DownloadError& e = extracted.error();
      if (e.kind() == DownloadError::Kind::io) co_return extracted;
      co_return kelp::unexpected(DownloadError::failed(joined(url, joined(*file.member, e.detail()))));
    }
  }
  totals.done += file.size;
  co_return Result{};
}

}  // namespace

std::filesystem::path Store::dir(const Component& component) const { return dir_ / std::string(component.name); }

bool Store::is_installed(const Component& component) const {
  const std::filesystem::path folder = dir(component);
  for (const ComponentFile& f : component.files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / std::string(f.path), ec)) return false;
  }
  return true;
}

std::uint64_t Store::missing_bytes(std::span<const Component* const> components) const {
  std::uint64_t total = 0;
  for (const Component* c : components)
    if (!is_installed(*c)) total += c->download_size();
  return total;
}

kelp::expected<void, DownloadError> Store::remove() const {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return kelp::unexpected(io(dir_, ec));
  return {};
}

boost::asio::awaitable<kelp::expected<void, DownloadError>> Store::install(kelp_net::Client client,
                                                                           std::vector<const Component*> components,
                                                                           Progress progress) const {
  // A cancellation ends the install with its result ("the request was cancelled"), never with an
  // exception from whichever wait it happens to land beside.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const std::filesystem::path root = dir_;  // the frame owns what it uses after a suspension
  std::vector<const Component*> todo;
  Totals totals;
  for (const Component* c : components) {
    if (is_installed(*c)) continue;
    todo.push_back(c);
    totals.total += c->download_size();
  }
  for (const Component* c : todo)
    if (auto why = refusal(*c)) co_return kelp::unexpected(DownloadError::failed(std::move(*why)));

  for (const Component* c : todo) {
    const std::filesystem::path final_dir = root / std::string(c->name);
    const std::filesystem::path staging = root / ("." + std::string(c->name) + ".partial");
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);  // left by an earlier attempt
    ec = kelp_platform::make_private_dirs(staging);  // under the data folder: private like it
    if (ec) co_return kelp::unexpected(io(staging, ec));
    for (const ComponentFile& file : c->files) {
      auto fetched = fetch(client, file, staging, totals, progress);
      Result r = co_await std::move(fetched);
      if (!r) co_return r;
    }
    std::filesystem::remove_all(final_dir, ec);
    if (::rename(staging.c_str(), final_dir.c_str()) != 0)
      co_return kelp::unexpected(DownloadError::io(system_text(final_dir, errno)));
  }
  if (progress) progress(totals.total, totals.total);
  co_return Result{};
}

}  // namespace kelp_download
