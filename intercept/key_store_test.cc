#include "intercept/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "testing/fake_keychain.h"
#include "testing/temp_dir.h"

using kelp_intercept::FileKeyStore;
using kelp_intercept::KeyringStore;
using kelp_platform::KeychainError;

TEST(FileKeyStore, PrivateFileBesideTheCertificate) {
  kelp_testing::TempDir dir;
  auto store = kelp_intercept::key_store_for(kelp_config::KeyStorage::file, dir.path());
  const auto file = kelp_intercept::key_file_path(dir.path());
  EXPECT_EQ(file.parent_path(), dir / "interception");
  auto none = store->load_key();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(store->delete_key());  // nothing to delete is no failure

  ::umask(0);  // even a permissive umask leaves the key to its owner
  ASSERT_TRUE(store->save_key("KEY PEM"));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store->load_key().value(), "KEY PEM");
  ASSERT_TRUE(store->save_key("NEW"));
  EXPECT_EQ(store->load_key().value(), "NEW");
  ASSERT_TRUE(store->delete_key());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(KeyringStore, ItemMissingFailingOrUnavailable) {
  auto kc = std::make_shared<kelp_testing::FakeKeychain>();
  KeyringStore store(kc);
  EXPECT_FALSE(store.load_key().value());
  ASSERT_TRUE(store.save_key("PEM"));
  EXPECT_EQ((kc->items[{"Kelp", "interception-ca"}]), "PEM");
  EXPECT_EQ(store.load_key().value(), "PEM");
  ASSERT_TRUE(store.delete_key());
  EXPECT_TRUE(kc->items.empty());

  kc->fail = KeychainError{KeychainError::Kind::failed, "the collection is locked"};
  EXPECT_EQ(store.load_key().error(), "the collection is locked");
  // no Secret Service at all: the error says what to do about it
  kc->fail = KeychainError{KeychainError::Kind::unavailable, "Cannot autolaunch D-Bus without X11 $DISPLAY"};
  for (const std::string& e : {store.load_key().error(), store.save_key("x").error(), store.delete_key().error()}) {
    EXPECT_NE(e.find("no Secret Service"), std::string::npos) << e;
    EXPECT_NE(e.find("vault.key_storage"), std::string::npos) << e;
  }
}

// The real keychain, in a private session (testing/with_secret_service.sh).
TEST(SecretServiceKeyring, StoreLoadDelete) {
  if (!std::getenv("KELP_SECRET_SERVICE_TEST")) GTEST_SKIP() << "runs under testing/with_secret_service.sh";
  kelp_testing::TempDir dir;
  auto store = kelp_intercept::key_store_for(kelp_config::KeyStorage::keychain, dir.path());
  EXPECT_FALSE(store->load_key().value());
  ASSERT_TRUE(store->save_key("-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(store->load_key().value(), "-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(store->delete_key());
  EXPECT_FALSE(store->load_key().value());
  EXPECT_TRUE(store->delete_key());
}
