#include "vault/key_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/keychain.h"
#include "testing/fake_keychain.h"
#include "testing/processes.h"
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

using kelp_testing::mode_of;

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
  EXPECT_EQ(a.error().message(), "key file " + (dir / "key-dir").string() + ": not a regular file");

  // a file where a parent directory should be: creating fails
  write_file(dir / "plain", "x");
  const fs::path under = dir / "plain" / "sub" / "vault.key";
  auto b = KeySource::file(under).load_or_create();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, kelp_vault::Error::Kind::key_file);
  EXPECT_EQ(b.error().message().rfind("key file " + under.string() + ": ", 0), 0u) << b.error().message();
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

// Only a regular key file within 4,096 bytes is read: a named pipe would block the start for
// good, /dev/zero would run it out of memory, and neither is replaced by a new key.
TEST(KeyFile, OnlyASmallRegularFileIsRead) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  write_file(dir / "big", std::string(kHex) + std::string(4096, ' '));
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"pipe", "not a regular file"},
      {"zero", "not a regular file"},
      {"big", "larger than the limit of 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelp::expected<MasterKey, kelp_vault::Error> key = MasterKey{};
    ASSERT_TRUE(kelp_testing::returns_in_time([&] { key = KeySource::file(dir / c.name).load_or_create(); },
                                              {dir / "pipe"}));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "key file " + (dir / c.name).string() + ": " + c.message);
  }
  EXPECT_EQ(fs::symlink_status(dir / "zero").type(), fs::file_type::symlink);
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

// A keychain in which another start stores its own key right after ours (the race of two first
// starts): the key used is the one the keychain kept.
class LosingKeychain final : public kelp_platform::Keychain {
 public:
  FakeKeychain inner;
  std::string winner = std::string(kHex);
  kelp::expected<std::string, KeychainError> read(std::string_view service, std::string_view account) override {
    return inner.read(service, account);
  }
  kelp::expected<void, KeychainError> store(std::string_view service, std::string_view account,
                                            std::string_view secret) override {
    if (auto r = inner.store(service, account, secret); !r) return r;
    return inner.store(service, account, winner);
  }
};

TEST(KeychainSource, AdoptsTheKeyTheKeychainKept) {
  LosingKeychain kc;
  auto key = KeySource::default_keychain().load_or_create(kc);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, hex_key());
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

// Two first starts at the same moment against a real keychain service, as two processes: each
// finds no item, and both must end with the one key the keychain holds (a process that used a
// key of its own would write a vault nobody can open again). Several rounds, each on a new item.
TEST(KeychainSecretService, FirstStartsAtOnceAgreeOnOneKey) {
  if (!std::getenv("KELP_SECRET_SERVICE_TEST")) GTEST_SKIP() << "runs under testing/with_secret_service.sh";
  TempDir dir;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string account = "race-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    const fs::path go = dir / ("go-" + std::to_string(round));
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
      std::vector<std::string> env;
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
      env.push_back("KELP_KEY_RACE_ACCOUNT=" + account);
      env.push_back("KELP_KEY_RACE_LOCK_DIR=" + dir.path().string());
      env.push_back("KELP_KEY_RACE_GO=" + go.string());
      env.push_back("KELP_KEY_RACE_OUT=" + (dir / (account + "-" + std::to_string(child))).string());
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string exe = fs::read_symlink("/proc/self/exe").string();
      std::string filter = "--gtest_filter=KeychainRaceChild.*";
      char* argv[] = {exe.data(), filter.data(), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
      children.push_back(pid);
    }
    // The signal goes once both are connected and waiting for it.
    for (int child = 0; child < 2; ++child) {
      const fs::path ready = dir / (account + "-" + std::to_string(child) + ".ready");
      for (int i = 0; i < 20'000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    write_file(go, "");
    for (pid_t pid : children) {
      const int status = kelp_testing::wait_child(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto stored = kelp_platform::system_keychain()->read("Kelp", account);
    ASSERT_TRUE(stored) << stored.error().message;
    for (int child = 0; child < 2; ++child)
      EXPECT_EQ(read_file(dir / (account + "-" + std::to_string(child))), *stored) << "start " << child;
  }
}

// One of the two starts above (skipped unless started by it): waits for the signal, then loads
// or creates the key and writes it out as hex.
TEST(KeychainRaceChild, LoadOrCreate) {
  const char* account = std::getenv("KELP_KEY_RACE_ACCOUNT");
  if (!account) GTEST_SKIP() << "started by KeychainSecretService.FirstStartsAtOnceAgreeOnOneKey";
  const fs::path go = std::getenv("KELP_KEY_RACE_GO");
  // Connected to the service before the signal, so that both starts reach it at the same moment.
  (void)kelp_platform::system_keychain()->read("Kelp", "warm-up");
  write_file(std::string(std::getenv("KELP_KEY_RACE_OUT")) + ".ready", "");
  while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  auto key = KeySource::keychain("Kelp", account, std::getenv("KELP_KEY_RACE_LOCK_DIR")).load_or_create();
  ASSERT_TRUE(key) << key.error().message();
  write_file(std::getenv("KELP_KEY_RACE_OUT"), kelp_vault::to_hex(*key));
}
