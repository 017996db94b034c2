#pragma once
// A keychain in memory for tests; `fail` makes every call answer with that error, `fail_store`
// only the stores.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace kelp_testing {

class FakeKeychain final : public kelp_platform::Keychain {
 public:
  using Error = kelp_platform::KeychainError;

  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<Error> fail;
  std::optional<Error> fail_store;
  int stores = 0;

  kelp::expected<std::string, Error> read(std::string_view service, std::string_view account) override {
    if (fail) return kelp::make_unexpected(*fail);
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return kelp::make_unexpected(Error{Error::Kind::not_found, "no item"});
    return it->second;
  }
  kelp::expected<void, Error> store(std::string_view service, std::string_view account,
                                    std::string_view secret) override {
    if (fail) return kelp::make_unexpected(*fail);
    if (fail_store) return kelp::make_unexpected(*fail_store);
    ++stores;
    items[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  kelp::expected<void, Error> erase(std::string_view service, std::string_view account) override {
    if (fail) return kelp::make_unexpected(*fail);
    items.erase({std::string(service), std::string(account)});
    return {};
  }
};

}  // namespace kelp_testing
