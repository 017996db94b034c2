#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kelp_platform::KeychainError;

namespace {
// Set by testing/with_secret_service.sh, which runs the SecretService tests in a private
// D-Bus session with its own gnome-keyring.
bool have_secret_service() { return std::getenv("KELP_SECRET_SERVICE_TEST") != nullptr; }
}  // namespace

TEST(SecretService, ReadMissingStoreReadReplace) {
  if (!have_secret_service()) GTEST_SKIP() << "runs under testing/with_secret_service.sh";
  auto kc = kelp_platform::system_keychain();
  auto missing = kc->read("Kelp test", "platform-account");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, KeychainError::Kind::not_found) << missing.error().message;

  ASSERT_TRUE(kc->store("Kelp test", "platform-account", "first secret"));
  EXPECT_EQ(kc->read("Kelp test", "platform-account").value(), "first secret");
  // items are told apart by both attributes
  EXPECT_FALSE(kc->read("Kelp test", "other-account"));
  EXPECT_FALSE(kc->read("Kelp other", "platform-account"));

  ASSERT_TRUE(kc->store("Kelp test", "platform-account", "second secret"));
  EXPECT_EQ(kc->read("Kelp test", "platform-account").value(), "second secret");

  // erasing removes only that item, and erasing it again still succeeds
  ASSERT_TRUE(kc->store("Kelp test", "other-account", "kept"));
  ASSERT_TRUE(kc->erase("Kelp test", "platform-account"));
  auto gone = kc->read("Kelp test", "platform-account");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, KeychainError::Kind::not_found);
  EXPECT_TRUE(kc->erase("Kelp test", "platform-account"));
  EXPECT_EQ(kc->read("Kelp test", "other-account").value(), "kept");
}

// A machine without a session bus: the failure is told apart from a missing item, so that the
// caller can say what to do instead of creating a new key.
TEST(KeychainHeadless, NoSessionBusIsUnavailable) {
  if (have_secret_service()) GTEST_SKIP() << "runs without a session bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelp-test-bus", 1);
  ::unsetenv("DISPLAY");
  auto kc = kelp_platform::system_keychain();
  auto r = kc->read("Kelp test", "headless");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeychainError::Kind::unavailable) << r.error().message;
  EXPECT_FALSE(r.error().message.empty());
  auto s = kc->store("Kelp test", "headless", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, KeychainError::Kind::unavailable);
}
