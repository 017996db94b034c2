#include "vault/key_source.h"

#include <openssl/crypto.h>

#include <system_error>

#include "text/unicode.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/folder_lock.h"
#include "platform/keychain.h"
#include "platform/read_file.h"
#include "platform/random.h"

namespace kelp_vault {

namespace fs = std::filesystem;

namespace {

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

// A key file holds 64 hex digits or 32 bytes; anything this large is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// Writes a new key file so that a crash never leaves a partial key behind: the text is flushed
// in a temporary file beside it and then linked into place, which fails (file_exists) when the
// key file exists by then: a rename would silently replace a key another process just wrote,
// and with it the only way into that vault.
std::error_code write_new_key_file(const fs::path& path, std::string_view text) {
  if (auto ec = kelp_platform::make_private_dirs(path.parent_path())) return ec;
  if (auto r = kelp_platform::create_file(path, text, 0600); !r) return r.error();
  return {};
}

kelp::expected<MasterKey, Error> new_key() {
  MasterKey key{};
  if (!kelp_platform::random_bytes(key)) return kelp::make_unexpected(Error::io("system random source"));
  return key;
}

kelp::expected<MasterKey, Error> key_of_file(const fs::path& path, std::string& contents) {
  Wipe wipe{contents};
  if (contents.size() == 32) {
    MasterKey key{};
    std::copy(contents.begin(), contents.end(), key.begin());
    return key;
  }
  if (kelp_text::unicode::valid_utf8(contents)) {
    if (auto key = key_from_hex(contents)) return *key;
  }
  return kelp::make_unexpected(Error::key_format(path));
}

kelp::expected<MasterKey, Error> load_file(const fs::path& path) {
  // Twice at most: when another start created the file between our read and our write, its key
  // is the one to use.
  for (int attempt = 0;; ++attempt) {
    auto contents = kelp_platform::read_regular_file(path, kMaxKeyFileBytes);
    if (contents) return key_of_file(path, *contents);
    if (contents.error().code != std::errc::no_such_file_or_directory)
      return kelp::make_unexpected(Error::key_file(path, std::move(contents.error().text)));
    auto key = new_key();
    if (!key) return key;
    std::string hex = to_hex(*key);
    Wipe wipe{hex};
    const std::error_code ec = write_new_key_file(path, hex);
    if (!ec) return key;
    if (ec != std::errc::file_exists || attempt > 0) return kelp::make_unexpected(Error::key_file(path, ec.message()));
  }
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

// The stored key; none when the item does not exist.
kelp::expected<std::optional<MasterKey>, Error> read_keychain(const KeySource::Keychain& item,
                                                             kelp_platform::Keychain& keychain) {
  auto stored = keychain.read(item.service, item.account);
  if (stored) {
    Wipe wipe{*stored};
    if (auto key = key_from_hex(*stored)) return std::optional<MasterKey>(*key);
    return kelp::make_unexpected(Error::keychain("stored key is malformed"));
  }
  if (stored.error().kind == kelp_platform::KeychainError::Kind::not_found) return std::optional<MasterKey>();
  return kelp::make_unexpected(keychain_error(stored.error()));
}

kelp::expected<MasterKey, Error> load_keychain(const KeySource::Keychain& item, kelp_platform::Keychain& keychain) {
  auto found = read_keychain(item, keychain);
  if (!found) return kelp::make_unexpected(found.error());
  if (*found) return **found;

  // The first creation is one decision. Two first starts at once would each make a key and
  // store it; the keychain keeps one, and a vault written under the other would never open
  // again. So creation happens under a lock in the data folder, the item is read again under it
  // (the other start may have won), and what the keychain holds after storing is the key used.
  std::unique_ptr<kelp_platform::FolderLock> lock;
  if (!item.lock_dir.empty()) {
    auto l = kelp_platform::FolderLock::wait_for(item.lock_dir, kKeyLockName);
    if (!l) {
      return kelp::make_unexpected(
          Error::io((item.lock_dir / kKeyLockName).string() + ": " + l.error().message()));
    }
    lock = std::move(*l);
    found = read_keychain(item, keychain);
    if (!found) return kelp::make_unexpected(found.error());
    if (*found) return **found;
  }
  auto key = new_key();
  if (!key) return key;
  std::string hex = to_hex(*key);
  Wipe wipe{hex};
  if (auto s = keychain.store(item.service, item.account, hex); !s) {
    return kelp::make_unexpected(keychain_error(s.error()));
  }
  auto kept = read_keychain(item, keychain);
  if (!kept) return kelp::make_unexpected(kept.error());
  if (!*kept) return kelp::make_unexpected(Error::keychain("the new key was stored but cannot be read back"));
  return **kept;
}

}  // namespace

KeySource KeySource::default_keychain(fs::path lock_dir) {
  return keychain("Kelp", "vault-master-key", std::move(lock_dir));
}
KeySource KeySource::keychain(std::string service, std::string account, fs::path lock_dir) {
  return KeySource(Keychain{std::move(service), std::move(account), std::move(lock_dir)});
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
