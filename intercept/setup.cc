#include "intercept/setup.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "config/hosts.h"
#include "intercept/tool_text.h"
#include "intercept/trust_nss.h"

namespace kelp_intercept {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoCertificate = "No certificate yet. Set one up to intercept Claude or ChatGPT.";
constexpr std::string_view kTrusted = "Certificate is installed and trusted for SSL.";
constexpr std::string_view kNotTrusted = "Certificate is installed but not trusted yet.";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// An installed CA worth keeping: it covers the ChatGPT site (older ones did not) and has more
// than 30 days left.
bool reusable(const ca::Authority& authority) {
  return authority.not_after() - now_seconds() > kRenewBeforeSeconds &&
         authority.covers(kelp_config::kChatGptDomain);
}

}  // namespace

kelp::expected<CaStatus, Error> setup(const fs::path& data_dir, ca::SecretStore& store) {
  return setup(data_dir, store, ca::computer_name());
}

kelp::expected<CaStatus, Error> setup(const fs::path& data_dir, ca::SecretStore& store, std::string_view computer) {
  auto loaded = load_installed(data_dir, store);
  if (!loaded) return kelp::make_unexpected(loaded.error());
  std::optional<ca::Authority> authority = std::move(*loaded);
  if (authority && !reusable(*authority)) {
    // The trust goes first, while the old certificate is still there to be named.
    (void)trust::nss::untrust();
    remove_quietly(ca::cert_path(data_dir));
    remove_quietly(ca::name_path(data_dir));
    if (auto d = store.delete_key(); !d) return kelp::make_unexpected(Error::msg(d.error()));
    authority.reset();
  }
  if (!authority) {
    const std::string name = ca::common_name_for_today(computer);
    auto made = ca::Authority::generate(name);
    if (!made) return kelp::make_unexpected(Error::msg(made.error()));
    if (auto s = ca::save(data_dir, store, *made, name); !s) return kelp::make_unexpected(s.error());
    authority = std::move(*made);
  }
  if (auto t = authority->check_name_constraints(); !t) return kelp::make_unexpected(Error::msg(t.error()));
  if (auto t = trust::nss::trust(ca::cert_path(data_dir)); !t) return kelp::make_unexpected(Error::msg(t.error()));
  const std::pair<std::string_view, bool> probes[] = {
      {kelp_config::kClaudeDomain, true}, {kelp_config::kChatGptDomain, true}, {kelp_config::kExampleDomain, false}};
  for (const auto& [host, expected] : probes)
    if (auto v = trust::nss::verify_leaf(*authority, host, expected); !v) return kelp::make_unexpected(Error::msg(v.error()));
  return kelp_intercept::status(data_dir);
}

CaStatus status(const fs::path& data_dir) {
  CaStatus s;
  std::error_code ec;
  s.installed = fs::is_regular_file(ca::cert_path(data_dir), ec);
  if (!s.installed) {
    s.message = kNoCertificate;
    return s;
  }
  if (auto name = read_text(ca::name_path(data_dir))) {
    std::string t = trimmed(*name);
    if (!t.empty()) s.common_name = std::move(t);
  }
  if (auto pem = read_text(ca::cert_path(data_dir))) {
    const auto until = ca::not_after(*pem);
    const bool current = until && *until > now_seconds();
    auto present = trust::nss::present(*pem);
    s.trusted = current && present && *present;
  }
  s.message = s.trusted ? kTrusted : kNotTrusted;
  return s;
}

kelp::expected<void, Error> uninstall(const fs::path& data_dir, ca::SecretStore& store) {
  // Trust of any earlier CA is removed too, also when its file is already gone.
  if (auto u = trust::nss::untrust(); !u) return kelp::make_unexpected(Error::msg(u.error()));
  remove_quietly(ca::cert_path(data_dir));
  remove_quietly(ca::name_path(data_dir));
  remove_quietly(ca::bundle_path(data_dir));
  if (auto d = store.delete_key(); !d) return kelp::make_unexpected(Error::msg(d.error()));
  return {};
}

kelp::expected<bool, Error> covers_chatgpt(const fs::path& data_dir, ca::SecretStore& store) {
  auto authority = load_installed(data_dir, store);
  if (!authority) return kelp::make_unexpected(authority.error());
  return *authority && (*authority)->covers(kelp_config::kChatGptDomain);
}

kelp::expected<std::optional<ca::Authority>, Error> load_installed(const fs::path& data_dir, ca::SecretStore& store) {
  return ca::load(data_dir, store);
}

}  // namespace kelp_intercept
