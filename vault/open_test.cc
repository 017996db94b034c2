#include "vault/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/capture_log.h"
#include "testing/fake_keychain.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "vault/key_source.h"

using kelp_engine::ScopeId;
using kelp_engine::kinds::email;
using kelp_testing::CaptureLog;
using kelp_testing::FakeKeychain;
using kelp_testing::read_file;
using kelp_testing::TempDir;
using kelp_testing::write_file;
using kelp_vault::open_vault;
using kelp_vault::VaultOptions;
namespace fs = std::filesystem;

namespace {

VaultOptions file_storage() {
  VaultOptions o;
  o.key_storage = VaultOptions::KeyStorage::file;
  return o;
}

}  // namespace

TEST(OpenVault, RamOnlyTouchesNothing) {
  TempDir dir;
  VaultOptions o = file_storage();
  o.ram_only = true;
  auto v = open_vault(o, dir / "data");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE((*v)->info().value().persistent);
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(OpenVault, KeyFileInDataDirectoryAndPlaceholdersSurviveRestart) {
  TempDir dir;
  const fs::path data = dir / "data";
  {
    auto v = open_vault(file_storage(), data);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE((*v)->info().value().persistent);
    EXPECT_EQ((*v)->get_or_create(ScopeId::profile("default"), email(), "a@b.c").value(), 1u);
  }
  struct stat st {};
  for (const char* name : {"vault.key", "kelp-vault.db"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::stat((data / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto v = open_vault(file_storage(), data);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->lookup(ScopeId::profile("default"), email(), 1).value(), "a@b.c");
}

TEST(OpenVault, KeyFileAsWritten) {
  TempDir dir;
  VaultOptions o = file_storage();
  o.key_file = dir / "elsewhere" / "my.key";
  ASSERT_TRUE(open_vault(o, dir / "data"));
  EXPECT_EQ(read_file(*o.key_file).size(), 64u);
  EXPECT_FALSE(fs::exists(dir / "data" / "vault.key"));
  EXPECT_TRUE(fs::exists(dir / "data" / "kelp-vault.db"));
}

TEST(OpenVault, KeychainStorageIgnoresKeyFile) {
  TempDir dir;
  VaultOptions o;
  o.key_file = dir / "unused.key";
  FakeKeychain kc;
  auto v = open_vault(o, dir / "data", kc);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(kc.items.count({"Kelp", "vault-master-key"}), 1u);
  EXPECT_FALSE(fs::exists(*o.key_file));
  EXPECT_FALSE(fs::exists(dir / "data" / "vault.key"));
}

TEST(OpenVault, KeyErrorsStopBeforeAnyFileIsTouched) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  write_file(data / "vault.key", "not a key");
  write_file(data / "vault.db", "old");
  auto v = open_vault(file_storage(), data);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "key file " + (data / "vault.key").string() + " must hold 32 bytes or 64 hex characters");
  EXPECT_TRUE(fs::exists(data / "vault.db"));
  EXPECT_FALSE(fs::exists(data / "kelp-vault.db"));

  FakeKeychain kc;
  kc.fail = kelp_platform::KeychainError{kelp_platform::KeychainError::Kind::unavailable, "Could not connect"};
  auto k = open_vault(VaultOptions{}, data, kc);
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().message().find("vault.key_storage: file"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "kelp-vault.db"));
}

TEST(OpenVault, AnotherKeyIsRefused) {
  TempDir dir;
  const fs::path data = dir / "data";
  ASSERT_TRUE(open_vault(file_storage(), data));
  fs::remove(data / "vault.key");
  auto v = open_vault(file_storage(), data);  // a new key is made, and the vault refuses it
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "the vault was created with a different key; refusing to open it");
}

TEST(OpenVault, OldVaultFilesAreDeleted) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  for (const char* name : {"vault.db", "vault.db-wal", "vault.db-shm"}) write_file(data / name, "old");
  CaptureLog log;
  ASSERT_TRUE(open_vault(file_storage(), data));
  for (const char* name : {"vault.db", "vault.db-wal", "vault.db-shm"}) EXPECT_FALSE(fs::exists(data / name)) << name;
  EXPECT_EQ(log.text(), "info deleted the vault file from an earlier version; placeholders start fresh\n");
}

TEST(OpenVault, OldVaultDeletionFailuresAreLoggedNotFatal) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "vault.db-wal" / "inside");  // cannot be unlinked
  write_file(data / "vault.db", "old");
  CaptureLog log;
  ASSERT_TRUE(open_vault(file_storage(), data));
  EXPECT_FALSE(fs::exists(data / "vault.db"));
  EXPECT_EQ(log.text(), "warning could not delete the old vault file error=\"Is a directory\" path=" +
                            (data / "vault.db-wal").string() +
                            "\ninfo deleted the vault file from an earlier version; placeholders start fresh\n");
}

TEST(OpenVault, NoOldVaultNothingDeletedOrLogged) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  write_file(data / "vault.db-wal", "not ours to delete alone");
  CaptureLog log;
  ASSERT_TRUE(open_vault(file_storage(), data));
  EXPECT_TRUE(fs::exists(data / "vault.db-wal"));
  EXPECT_EQ(log.text(), "");
}

// One process per data folder: a second process is refused with a message naming the folder,
// while a second open within the process shares the lock; the lock goes with the last vault.
TEST(OpenVault, AnotherProcessOnTheFolderIsRefused) {
  TempDir dir;
  const fs::path data = dir / "data";
  // Whether a second process could open the vault now: its message on stdout of a pipe.
  auto other_process = [&]() -> std::string {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = kelp_testing::fork_child([&] {
      auto v = open_vault(file_storage(), data);
      const std::string text = v ? "opened" : v.error().message();
      (void)!::write(fds[1], text.data(), text.size());
    });
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    kelp_testing::wait_child(pid);
    return out;
  };
  auto first = open_vault(file_storage(), data);
  ASSERT_TRUE(first) << first.error().message();
  auto second = open_vault(file_storage(), data);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(other_process(), "another Kelp is using the data folder " + data.string() +
                                 "; quit it first, or start this one with another data folder");
  first->reset();
  EXPECT_NE(other_process(), "opened");
  second->reset();
  EXPECT_EQ(other_process(), "opened");
}
