#include "proxy/bridge/admin_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/dirs.h"
#include "platform/random.h"
#include "text/unicode.h"

namespace kelp_proxy::admin {

namespace {

// Far beyond any token; a bound on what a file linked to an endless source makes us read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::string failure(const std::filesystem::path& path, int err) {
  if (err == EEXIST) return path.string() + ": already exists";
  return path.string() + ": " + std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Found {
  bool exists = false;
  std::optional<std::string> token;  // none when the trimmed text is too short
};

// The token in the file.
kelp::expected<Found, std::string> read_token(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Found{};
    return kelp::make_unexpected(failure(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kelp::make_unexpected(failure(path, errno));
  if (S_ISDIR(st.st_mode)) return kelp::make_unexpected(failure(path, EISDIR));
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kelp::make_unexpected(failure(path, errno));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) return kelp::make_unexpected(path.string() + ": the file is too large for a token");
  }
  if (!kelp_text::unicode::valid_utf8(text)) return kelp::make_unexpected(path.string() + ": stream did not contain valid UTF-8");
  const std::string_view token = kelp_text::unicode::trim(text);
  if (token.size() < kMinTokenBytes) return Found{true, std::nullopt};
  // A secret others can read is no secret: narrow it to the owner before using it.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return kelp::make_unexpected(path.string() + ": readable by other users and can't be narrowed: " + std::strerror(errno));
  return Found{true, std::string(token)};
}

}  // namespace

kelp::expected<std::string, std::string> load_or_create_token(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kTokenFile;
  auto read = read_token(path);
  if (!read) return kelp::make_unexpected(std::move(read.error()));
  if (read->token) return std::move(*read->token);
  if (read->exists && ::unlink(path.c_str()) != 0 && errno != ENOENT) return kelp::make_unexpected(failure(path, errno));

  // The token may be the first thing in the data folder (a first `token`, the native host before
  // Kelp ran): the folder is made private like every folder of Kelp's.
  if (const std::error_code ec = kelp_platform::make_private_dirs(data_dir))
    return kelp::make_unexpected(data_dir.string() + ": " + ec.message());

  std::array<std::uint8_t, 32> bytes{};
  if (!kelp_platform::random_bytes(bytes)) return kelp::make_unexpected(std::string("the system random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (const std::uint8_t b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xF]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());

  // Exclusive: a token another process wrote meanwhile is never overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return kelp::make_unexpected(failure(path, errno));
  std::size_t done = 0;
  while (done < token.size()) {
    const ssize_t n = ::write(fd.get(), token.data() + done, token.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kelp::make_unexpected(failure(path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return token;
}

bool same_token(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

TokenHolder::TokenHolder(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
  stamp_ = stamp();
  auto token = load_or_create_token(data_dir_);
  if (token) {
    stamp_ = stamp();  // the file as created or read
    token_ = std::make_shared<const std::string>(std::move(*token));
  } else {
    first_error_ = std::move(token.error());
  }
}

TokenHolder::Stamp TokenHolder::stamp() const {
  struct stat st {};
  if (::stat((data_dir_ / kTokenFile).c_str(), &st) != 0) return {};
  return {true, static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

bool TokenHolder::refresh() {
  std::lock_guard lock(mu_);
  const Stamp now = stamp();
  if (!now.exists || now == stamp_) return false;
  stamp_ = now;
  // Read only: a missing or short file leaves the token held, and nothing is created here.
  auto read = read_token(data_dir_ / kTokenFile);
  if (!read || !read->token) return false;
  if (token_ && *token_ == *read->token) return false;
  token_ = std::make_shared<const std::string>(std::move(*read->token));
  return true;
}

bool TokenHolder::has_token() {
  {
    std::lock_guard lock(mu_);
    if (token_) return true;
  }
  refresh();
  std::lock_guard lock(mu_);
  return token_ != nullptr;
}

bool TokenHolder::accepts(std::string_view presented) {
  auto current = [this] {
    std::lock_guard lock(mu_);
    return token_;
  };
  if (auto t = current(); t && same_token(presented, *t)) return true;
  if (!refresh()) return false;
  auto t = current();
  return t && same_token(presented, *t);
}

}  // namespace kelp_proxy::admin
