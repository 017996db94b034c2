#include "intercept/trust_nss.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "intercept/tool_text.h"
#include "platform/command.h"

namespace kelp_intercept::trust::nss {

namespace fs = std::filesystem;

namespace {

std::string sql(const fs::path& db) { return "sql:" + db.string(); }

std::string missing_tool_text(const std::string& program, const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory)
    return program + " is not installed (it comes with the Debian package libnss3-tools)";
  return program + ": " + ec.message();
}

kelp::expected<kelp_platform::CommandResult, std::string> capture(const std::vector<std::string>& argv) {
  auto r = kelp_platform::run_command(argv);
  if (!r) return kelp::make_unexpected(missing_tool_text(argv.front(), r.error()));
  return std::move(*r);
}

// The database, created empty and without a password when it has no certificate store yet.
kelp::expected<fs::path, std::string> ensure_database() {
  auto db = database();
  if (!db) return db;
  std::error_code ec;
  if (fs::exists(*db / "cert9.db", ec)) return db;
  fs::create_directories(*db, ec);
  if (ec) return kelp::make_unexpected(db->string() + ": " + ec.message());
  fs::permissions(*db, fs::perms::owner_all, ec);
  if (auto r = run({"certutil", "-N", "-d", sql(*db), "--empty-password"}); !r) return kelp::make_unexpected(r.error());
  return db;
}

// The database when it exists; none when there is nothing to read or remove.
kelp::expected<std::optional<fs::path>, std::string> existing_database() {
  auto db = database();
  if (!db) return kelp::make_unexpected(db.error());
  std::error_code ec;
  if (!fs::exists(*db / "cert9.db", ec)) return std::optional<fs::path>();
  return std::optional<fs::path>(*db);
}

kelp::expected<std::vector<Entry>, std::string> kelp_entries(const fs::path& db) {
  auto r = capture({"certutil", "-L", "-d", sql(db)});
  if (!r) return kelp::make_unexpected(r.error());
  if (r->exit_status != 0) return kelp::make_unexpected(tool_error("certutil", r->err));
  std::vector<Entry> out;
  for (Entry& e : parse_listing(r->out))
    if (e.nickname.find(ca::kNamePrefix) != std::string::npos) out.push_back(std::move(e));
  return out;
}

// Each certificate block of a PEM text, in order.
std::vector<std::vector<std::uint8_t>> all_certs(std::string_view pem) {
  std::vector<std::vector<std::uint8_t>> out;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  while (auto der = ca::first_cert(pem)) {
    out.push_back(std::move(*der));
    const std::size_t end = pem.find(kEnd);
    if (end == std::string_view::npos) break;
    pem.remove_prefix(end + kEnd.size());
  }
  return out;
}

std::optional<std::string> common_name_of(const fs::path& cert_path) {
  std::ifstream in(cert_path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ca::common_name(pem);
}

}  // namespace

kelp::expected<fs::path, std::string> database() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return kelp::make_unexpected(std::string("no home directory"));
  return fs::path(home) / ".pki" / "nssdb";
}

kelp::expected<void, std::string> run(const std::vector<std::string>& argv) {
  auto r = capture(argv);
  if (!r) return kelp::make_unexpected(r.error());
  if (r->exit_status != 0) return kelp::make_unexpected(tool_error(argv.front(), r->err));
  return {};
}

kelp::expected<void, std::string> trust(const fs::path& cert_path) {
  auto nickname = common_name_of(cert_path);
  if (!nickname) return kelp::make_unexpected(cert_path.string() + ": no certificate with a common name");
  auto db = ensure_database();
  if (!db) return kelp::make_unexpected(db.error());
  return run({"certutil", "-A", "-d", sql(*db), "-n", *nickname, "-t", "C,,", "-i", cert_path.string()});
}

kelp::expected<void, std::string> untrust() {
  auto db = existing_database();
  if (!db) return kelp::make_unexpected(db.error());
  if (!*db) return {};
  auto entries = kelp_entries(**db);
  if (!entries) return kelp::make_unexpected(entries.error());
  std::string last_error;
  for (const Entry& e : *entries) {
    // One deletion removes one certificate; several can share a nickname.
    for (int i = 0; i < 16; ++i) {
      auto r = run({"certutil", "-D", "-d", sql(**db), "-n", e.nickname});
      if (!r) {
        last_error = r.error();
        break;
      }
    }
  }
  auto left = kelp_entries(**db);
  if (!left) return kelp::make_unexpected(left.error());
  if (!left->empty())
    return kelp::make_unexpected("could not remove \"" + left->front().nickname + "\" from " + db->value().string() +
                                 (last_error.empty() ? std::string() : ": " + last_error));
  return {};
}

kelp::expected<bool, std::string> present(std::string_view cert_pem) {
  auto own = ca::first_cert(cert_pem);
  if (!own) return false;
  auto db = existing_database();
  if (!db) return kelp::make_unexpected(db.error());
  if (!*db) return false;
  auto entries = kelp_entries(**db);
  if (!entries) return kelp::make_unexpected(entries.error());
  for (const Entry& e : *entries) {
    const std::string ssl = e.trust.substr(0, e.trust.find(','));
    if (ssl.find('C') == std::string::npos) continue;
    auto r = capture({"certutil", "-L", "-d", sql(**db), "-n", e.nickname, "-a"});
    if (!r) return kelp::make_unexpected(r.error());
    if (r->exit_status != 0) continue;
    for (const auto& der : all_certs(r->out))
      if (der == *own) return true;
  }
  return false;
}

kelp::expected<void, std::string> verify_leaf(const ca::Authority& authority, std::string_view host, bool expected) {
  auto leaf = authority.sign_leaf(host);
  if (!leaf) return kelp::make_unexpected(leaf.error());
  auto db = database();
  if (!db) return kelp::make_unexpected(db.error());
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = (fs::path(tmp && *tmp ? tmp : "/tmp") / "kelp-leaf-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    return kelp::make_unexpected(folder + ": " + std::error_code(errno, std::generic_category()).message());
  const fs::path leaf_file = fs::path(folder) / "leaf.pem";
  bool written = false;
  {
    std::ofstream out(leaf_file, std::ios::binary);
    out << leaf->cert_pem;
    written = static_cast<bool>(out.flush());
  }
  kelp::expected<kelp_platform::CommandResult, std::string> r = kelp::make_unexpected(leaf_file.string() + ": not written");
  if (written) r = capture({"vfychain", "-d", sql(*db), "-u", "1", "-a", leaf_file.string()});
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!r) return kelp::make_unexpected(r.error());
  const bool verified = r->exit_status == 0;
  if (verified == expected) return {};
  // vfychain's first line is only "Chain is bad!"; the reason ("ERROR -8080: ...") follows.
  std::string reason = line_with(r->err, "ERROR");
  if (reason.empty()) reason = first_line(r->err);
  return kelp::make_unexpected("verify-cert for " + std::string(host) + " was " + (verified ? "true" : "false") +
                               ", expected " + (expected ? "true" : "false") + " (" + reason + ")");
}

std::vector<Entry> parse_listing(std::string_view listing) {
  std::vector<Entry> out;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
    const std::size_t gap = line.find_last_of(" \t");
    if (gap == std::string_view::npos) continue;
    const std::string_view trust = line.substr(gap + 1);
    // Trust attributes are three comma-separated runs of flag letters; the header's
    // "SSL,S/MIME,JAR/XPI" and "Attributes" are not.
    if (std::count(trust.begin(), trust.end(), ',') != 2 ||
        trust.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz,") != std::string_view::npos)
      continue;
    std::string_view nick = line.substr(0, gap);
    while (!nick.empty() && (nick.back() == ' ' || nick.back() == '\t')) nick.remove_suffix(1);
    if (nick.empty()) continue;
    out.push_back({std::string(nick), std::string(trust)});
  }
  return out;
}

}  // namespace kelp_intercept::trust::nss
