// The keychain on Linux: the Secret Service over D-Bus, through libsecret's synchronous calls
// (each runs its own short main loop, so no GLib loop is needed elsewhere).
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <string.h>

#include <memory>

namespace kelp_platform {

namespace {

// Items carry the attributes "service" and "account" under the generic-password schema, the
// same shape as a generic-password item of the macOS keychain.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.freedesktop.Secret.Generic";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0].name = "service";
    x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    x.attributes[1].name = "account";
    x.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return x;
  }();
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Whether the error says that no Secret Service answers on the session bus (or there is no
// session bus), as opposed to a service that answered with a refusal.
bool unreachable(const GError* e) {
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

KeychainError to_error(GError* raw) {
  ErrorPtr e(raw);
  if (!e) return {KeychainError::Kind::failed, "unknown Secret Service failure"};
  const auto kind = unreachable(e.get()) ? KeychainError::Kind::unavailable : KeychainError::Kind::failed;
  return {kind, e->message ? e->message : "unknown Secret Service failure"};
}

// Connecting fails when there is no session bus at all (no desktop session, no D-Bus address).
kelp::expected<void, KeychainError> connect() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) {
    KeychainError e = to_error(err);
    e.kind = KeychainError::Kind::unavailable;
    return kelp::make_unexpected(std::move(e));
  }
  g_object_unref(service);
  return {};
}

class SecretServiceKeychain final : public Keychain {
 public:
  kelp::expected<std::string, KeychainError> read(std::string_view service, std::string_view account) override {
    if (auto c = connect(); !c) return kelp::make_unexpected(c.error());
    const std::string s(service), a(account);
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                                                nullptr);
    if (err) {
      if (secret) secret_password_free(secret);
      return kelp::make_unexpected(to_error(err));
    }
    if (!secret) return kelp::make_unexpected(KeychainError{KeychainError::Kind::not_found, "no such item"});
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return out;
  }

  kelp::expected<void, KeychainError> store(std::string_view service, std::string_view account,
                                            std::string_view secret) override {
    if (auto c = connect(); !c) return c;
    const std::string s(service), a(account);
    std::string text(secret);
    const std::string label = s + " (" + a + ")";
    GError* err = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                   nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    explicit_bzero(text.data(), text.size());
    if (!ok || err) return kelp::make_unexpected(to_error(err));
    return {};
  }

  kelp::expected<void, KeychainError> erase(std::string_view service, std::string_view account) override {
    if (auto c = connect(); !c) return c;
    const std::string s(service), a(account);
    GError* err = nullptr;
    // False without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err) return kelp::make_unexpected(to_error(err));
    return {};
  }
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  static const std::shared_ptr<Keychain> k = std::make_shared<SecretServiceKeychain>();
  return k;
}

}  // namespace kelp_platform
