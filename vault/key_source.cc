#include "vault/key_source.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "text/unicode.h"
#include "platform/keychain.h"
#include "platform/random.h"

namespace kelp_vault {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Wipes a buffer that held key material before it is freed.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the whole file; the errno of the failure otherwise.
kelp::expected<std::string, int> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kelp::make_unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      OPENSSL_cleanse(out.data(), out.size());
      return kelp::make_unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a new key file so that a crash never leaves a partial key behind: the text goes to a
// temporary file beside it (mode 0600), is synced, and is then linked into place, which fails
// when the key file exists by then (rename would silently replace a key another process just
// wrote, and with it the only way into that vault). Last, the directory entry is synced.
// The error text of the first failing step otherwise.
kelp::expected<void, std::string> write_new_key_file(const fs::path& path, std::string_view text) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return kelp::make_unexpected(ec.message());
  }
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return kelp::make_unexpected(errno_text(errno));

  auto fail = [&](int e, bool close_fd) -> kelp::expected<void, std::string> {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return kelp::make_unexpected(errno_text(e));
  };
  if (!write_all(fd, text)) return fail(errno, true);
  if (::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail(errno, false);
  ::unlink(tmp.c_str());

  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return kelp::make_unexpected(errno_text(errno));
  // Some file systems cannot sync a directory (EINVAL); the key is in place all the same.
  const int rc = ::fsync(dfd);
  const int e = errno;
  ::close(dfd);
  if (rc != 0 && e != EINVAL) return kelp::make_unexpected(errno_text(e));
  return {};
}

kelp::expected<MasterKey, Error> new_key() {
  MasterKey key{};
  if (!kelp_platform::random_bytes(key)) return kelp::make_unexpected(Error::io("system random source"));
  return key;
}

kelp::expected<MasterKey, Error> load_file(const fs::path& path) {
  auto contents = read_all(path);
  if (!contents) {
    if (contents.error() != ENOENT) return kelp::make_unexpected(Error::key_file(path, errno_text(contents.error())));
    auto key = new_key();
    if (!key) return key;
    std::string hex = to_hex(*key);
    Wipe wipe{hex};
    if (auto w = write_new_key_file(path, hex); !w) return kelp::make_unexpected(Error::key_file(path, w.error()));
    return key;
  }
  Wipe wipe{*contents};
  if (contents->size() == 32) {
    MasterKey key{};
    std::copy(contents->begin(), contents->end(), key.begin());
    return key;
  }
  if (kelp_text::unicode::valid_utf8(*contents)) {
    if (auto key = key_from_hex(*contents)) return *key;
  }
  return kelp::make_unexpected(Error::key_format(path));
}

Error keychain_error(const kelp_platform::KeychainError& err) {
  if (err.kind == kelp_platform::KeychainError::Kind::unavailable) {
    // Never fall back to a key file on our own: a key the user does not know about would then
    // hold their vault. Say which setting keeps the key in a file instead.
    return Error::keychain("no keychain service is reachable (" + err.message +
                           "); on a machine without one, set vault.key_storage: file");
  }
  return Error::keychain(err.message);
}

kelp::expected<MasterKey, Error> load_keychain(const KeySource::Keychain& item, kelp_platform::Keychain& keychain) {
  using Kind = kelp_platform::KeychainError::Kind;
  auto stored = keychain.read(item.service, item.account);
  if (stored) {
    Wipe wipe{*stored};
    if (auto key = key_from_hex(*stored)) return *key;
    return kelp::make_unexpected(Error::keychain("stored key is malformed"));
  }
  const auto& err = stored.error();
  switch (err.kind) {
    case Kind::not_found: break;
    case Kind::unavailable:
    case Kind::failed: return kelp::make_unexpected(keychain_error(err));
  }
  auto key = new_key();
  if (!key) return key;
  std::string hex = to_hex(*key);
  Wipe wipe{hex};
  if (auto s = keychain.store(item.service, item.account, hex); !s) {
    return kelp::make_unexpected(keychain_error(s.error()));
  }
  return key;
}

}  // namespace

KeySource KeySource::default_keychain() { return keychain("Kelp", "vault-master-key"); }
KeySource KeySource::keychain(std::string service, std::string account) {
  return KeySource(Keychain{std::move(service), std::move(account)});
}
KeySource KeySource::file(fs::path path) { return KeySource(File{std::move(path)}); }

kelp::expected<MasterKey, Error> KeySource::load_or_create() const {
  if (const auto* f = std::get_if<File>(&where_)) return load_file(f->path);
  return load_or_create(*kelp_platform::system_keychain());
}

kelp::expected<MasterKey, Error> KeySource::load_or_create(kelp_platform::Keychain& keychain) const {
  if (const auto* f = std::get_if<File>(&where_)) return load_file(f->path);
  return load_keychain(std::get<Keychain>(where_), keychain);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<MasterKey> key_from_hex(std::string_view text) {
  text = kelp_text::unicode::trim(text);
  if (text.size() != 64) return std::nullopt;
  MasterKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace kelp_vault
