#include "platform/process_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace kelp_platform {

namespace fs = std::filesystem;

namespace {

// The file's bytes, or what could be read of them. Plain read(2): a process that ends while its
// files are read makes read fail with ESRCH, which a std::ifstream turns into an exception.
std::string read_all(const fs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return out;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 10;
}

}  // namespace

std::vector<std::string> split_nul(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<unsigned> status_uid(std::string_view status) {
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t nl = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, nl - at);
    at = nl + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    unsigned uid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
    if (ec != std::errc() || end == line.data()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

namespace {

bool named(const ProcessInfo& p, std::span<const std::string_view> names) {
  const std::string exe = p.executable.filename().string();
  for (std::string_view n : names)
    if (p.name == n || exe == n) return true;
  return false;
}

}  // namespace

kelp::expected<std::vector<ProcessInfo>, std::string> ProcessList::list_named(std::span<const std::string_view> names) {
  auto all = list();
  if (all) std::erase_if(*all, [&](const ProcessInfo& p) { return !named(p, names); });
  return all;
}

kelp::expected<std::vector<ProcessInfo>, std::string> ProcFsProcessList::list() { return scan({}, false); }

kelp::expected<std::vector<ProcessInfo>, std::string> ProcFsProcessList::list_named(
    std::span<const std::string_view> names) {
  return scan(names, true);
}

kelp::expected<std::vector<ProcessInfo>, std::string> ProcFsProcessList::scan(std::span<const std::string_view> names,
                                                                              bool only_named) {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return kelp::make_unexpected(root_.string() + ": " + ec.message());
  std::vector<ProcessInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return kelp::make_unexpected(root_.string() + ": " + ec.message());
    const std::string name = it->path().filename().string();
    if (!all_digits(name)) continue;
    ProcessInfo p;
    p.pid = std::stoi(name);
    p.name = read_all(it->path() / "comm");
    if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    std::error_code link_ec;
    p.executable = fs::read_symlink(it->path() / "exe", link_ec);
    if (only_named && !named(p, names)) continue;  // its command line is never read
    p.uid = status_uid(read_all(it->path() / "status"));
    p.arguments = split_nul(read_all(it->path() / "cmdline"));
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> ProcFsProcessList::environment(const ProcessInfo& p) {
  return split_nul(read_all(root_ / std::to_string(p.pid) / "environ"));
}

}  // namespace kelp_platform
