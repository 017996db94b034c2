#include "vault/key_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/keychain.h"
#include "testing/fake_keychain.h"
#include "testing/temp_dir.h"

using kelp_platform::KeychainError;
using kelp_testing::FakeKeychain;
using kelp_testing::read_file;
using kelp_testing::TempDir;
using kelp_testing::write_file;
using kelp_vault::KeySource;
using kelp_vault::MasterKey;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHex = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

MasterKey hex_key() { return kelp_vault::key_from_hex(kHex).value(); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

TEST(KeyFile, CreatedOnceWithMode0600AndReadBack) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "vault.key";  // directories created as needed
  auto first = KeySource::file(path).load_or_create();
  ASSERT_TRUE(first) << first.error().message();
  const std::string text = read_file(path);
  EXPECT_EQ(text.size(), 64u);  // no line break
  EXPECT_TRUE(is_lower_hex(text)) << text;
  EXPECT_EQ(kelp_vault::key_from_hex(text), *first);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_NE(*first, MasterKey{});

  auto second = KeySource::file(path).load_or_create();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(path), text);

  // the temporary file the key went through is gone
  int files = 0;
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "vault.key");
  }
  EXPECT_EQ(files, 1);
}

TEST(KeyFile, ReadForms) {
  std::string upper(kHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string raw(32, 'a');  // 32 bytes are the raw key, even when they look like text
  MasterKey raw_key;
  raw_key.fill('a');
  struct Case {
    std::string contents;
    MasterKey key;
  };
  const Case cases[] = {
      {std::string(kHex), hex_key()},
      {std::string(kHex) + "\n", hex_key()},
      {upper, hex_key()},
      {" \t" + std::string(kHex) + "\r\n\n", hex_key()},
      {"\u00a0" + std::string(kHex) + "\u2003", hex_key()},  // Unicode white space too
      {raw, raw_key},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    write_file(dir / "k", c.contents);
    auto key = KeySource::file(dir / "k").load_or_create();
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, c.key);
  }
}

TEST(KeyFile, MalformedIsRefusedAndLeftAlone) {
  const std::string hex(kHex);
  const std::string cases[] = {
      hex.substr(0, 63),
      hex + "0",
      "+" + hex.substr(1),
      hex.substr(0, 30) + " " + hex.substr(31),
      hex.substr(0, 63) + "g",
      "",
      "\n",
      std::string("\xff") + hex,  // not UTF-8
      hex + hex,
      std::string(31, 'a'),
      std::string(33, 'a'),
  };
  TempDir dir;
  const fs::path path = dir / "vault.key";
  for (const auto& contents : cases) {
    SCOPED_TRACE(contents);
    write_file(path, contents);
    auto key = KeySource::file(path).load_or_create();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "key file " + path.string() + " must hold 32 bytes or 64 hex characters");
    EXPECT_EQ(read_file(path), contents);
  }
}

TEST(KeyFile, IoFailuresNamePathAndError) {
  TempDir dir;
  // a directory where the file should be: reading fails for another reason than absence
  fs::create_directory(dir / "key-dir");
  auto a = KeySource::file(dir / "key-dir").load_or_create();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "key file " + (dir / "key-dir").string() + ": Is a directory");

  // a file where a parent directory should be: creating fails
  write_file(dir / "plain", "x");
  const fs::path under = dir / "plain" / "sub" / "vault.key";
  auto b = KeySource::file(under).load_or_create();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, kelp_vault::Error::Kind::key_file);
  EXPECT_EQ(b.error().message().rfind("key file " + under.string() + ": ", 0), 0u) << b.error().message();
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(KeyFile, RelativePathInWorkingDirectory) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto key = KeySource::file("vault.key").load_or_create();
  fs::current_path(old);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(kelp_vault::key_from_hex(read_file(dir / "vault.key")), *key);
}

TEST(KeychainSource, CreatesItemOnceThenReadsIt) {
  FakeKeychain kc;
  auto first = KeySource::default_keychain().load_or_create(kc);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(kc.items.size(), 1u);
  const auto& [where, text] = *kc.items.begin();
  EXPECT_EQ(where, (std::pair<std::string, std::string>("Kelp", "vault-master-key")));
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(is_lower_hex(text));
  EXPECT_EQ(text, kelp_vault::to_hex(*first));

  auto second = KeySource::default_keychain().load_or_create(kc);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(kc.stores, 1);
}

TEST(KeychainSource, StoredForms) {
  struct Case {
    std::string stored;
    bool ok;
  };
  std::string upper(kHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {std::string(kHex), true},
      {" " + upper + "\n", true},
      {std::string(kHex).substr(1), false},
      {std::string(32, 'a'), false},  // raw bytes are a key file's form only
      {"", false},
      {"not a key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    FakeKeychain kc;
    kc.items[{"Kelp", "vault-master-key"}] = c.stored;
    auto key = KeySource::default_keychain().load_or_create(kc);
    if (c.ok) {
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, hex_key());
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), "keychain: stored key is malformed");
      EXPECT_EQ(kc.stores, 0);
      EXPECT_EQ((kc.items[{"Kelp", "vault-master-key"}]), c.stored);
    }
  }
}

TEST(KeychainSource, FailuresAreReportedNeverReplaced) {
  {
    FakeKeychain kc;
    kc.fail = KeychainError{KeychainError::Kind::failed, "the collection is locked"};
    auto key = KeySource::default_keychain().load_or_create(kc);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "keychain: the collection is locked");
  }
  {
    FakeKeychain kc;
    kc.fail = KeychainError{KeychainError::Kind::unavailable, "Could not connect"};
    auto key = KeySource::default_keychain().load_or_create(kc);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(),
              "keychain: no keychain service is reachable (Could not connect); on a machine without one, set "
              "vault.key_storage: file");
    EXPECT_EQ(kc.stores, 0);
  }
  {
    FakeKeychain kc;
    kc.fail_store = KeychainError{KeychainError::Kind::failed, "prompt dismissed"};
    auto key = KeySource::default_keychain().load_or_create(kc);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "keychain: prompt dismissed");
    EXPECT_TRUE(kc.items.empty());
  }
}

// Against the session's real keychain: a private gnome-keyring started by
// testing/with_secret_service.sh.
TEST(KeychainSecretService, DefaultItemCreatedThenRead) {
  if (!std::getenv("KELP_SECRET_SERVICE_TEST")) GTEST_SKIP() << "runs under testing/with_secret_service.sh";
  auto first = KeySource::default_keychain().load_or_create();
  ASSERT_TRUE(first) << first.error().message();
  auto stored = kelp_platform::system_keychain()->read("Kelp", "vault-master-key");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, kelp_vault::to_hex(*first));
  auto second = KeySource::default_keychain().load_or_create();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  ASSERT_TRUE(kelp_platform::system_keychain()->store("Kelp", "malformed", "xyz"));
  auto bad = KeySource::keychain("Kelp", "malformed").load_or_create();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "keychain: stored key is malformed");
  EXPECT_EQ(kelp_platform::system_keychain()->read("Kelp", "malformed").value(), "xyz");
}

TEST(KeychainHeadless, NamesTheFileSetting) {
  if (std::getenv("KELP_SECRET_SERVICE_TEST")) GTEST_SKIP() << "runs without a session bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelp-test-bus", 1);
  ::unsetenv("DISPLAY");
  auto key = KeySource::default_keychain().load_or_create();
  ASSERT_FALSE(key);
  const std::string text = key.error().message();
  EXPECT_EQ(text.rfind("keychain: no keychain service is reachable (", 0), 0u) << text;
  EXPECT_NE(text.find("set vault.key_storage: file"), std::string::npos) << text;
}
