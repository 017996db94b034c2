#pragma once
// The user's keychain: generic-password items addressed by service and account. On Linux it is
// the Secret Service (gnome-keyring, KWallet) reached over D-Bus through libsecret.
#include <memory>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_platform {

struct KeychainError {
  enum class Kind {
    not_found,    // the item does not exist; nothing else went wrong
    unavailable,  // no keychain service can be reached (a machine without a desktop session)
    failed,       // anything else: locked, refused, malformed reply
  };
  Kind kind;
  std::string message;  // the keychain client's own text
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret as text; not_found only when the service answered that there is none.
  [[nodiscard]] virtual kelp::expected<std::string, KeychainError> read(std::string_view service,
                                                                        std::string_view account) = 0;
  // Stores the text in the item, adding the item when there is none and replacing its secret
  // otherwise.
  [[nodiscard]] virtual kelp::expected<void, KeychainError> store(std::string_view service, std::string_view account,
                                                                  std::string_view secret) = 0;
  // Removes the item; removing an item that does not exist succeeds.
  [[nodiscard]] virtual kelp::expected<void, KeychainError> erase(std::string_view service,
                                                                  std::string_view account) = 0;
};

// The keychain of the user's session. Each call connects as needed; safe from any thread.
std::shared_ptr<Keychain> system_keychain();

}  // namespace kelp_platform
