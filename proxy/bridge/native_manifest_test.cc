#include "proxy/bridge/native_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/capture_log.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelp_proxy::native_host {
namespace {

using kelp_testing::read_file;
using kelp_testing::TempDir;

constexpr std::string_view kIds[] = {"abcdefghijklmnopabcdefghijklmnop", "ponmlkjihgfedcbaponmlkjihgfedcba"};

TEST(NativeManifest, TheFileHasExactlyTheseBytes) {
  EXPECT_EQ(manifest_bytes(manifest("/opt/Kelp/kelp-headless", kIds)),
            "{\n"
            "  \"name\": \"com.kelp.app.native\",\n"
            "  \"description\": \"Kelp: redacts what you send from chat websites\",\n"
            "  \"path\": \"/opt/Kelp/kelp-headless\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\",\n"
            "    \"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/\"\n"
            "  ]\n"
            "}");
}

TEST(NativeManifest, TheBuiltInIdentifiersHaveTheBrowsersForm) {
  ASSERT_FALSE(extension_ids().empty());
  for (const std::string_view id : extension_ids()) {
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnop"), std::string_view::npos) << id;
  }
}

TEST(NativeManifest, BrowserRootsFollowTheXdgConfigFolder) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string chrome;  // empty: no browsers
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/google-chrome"},
      {std::nullopt, "/home/u", "/home/u/.config/google-chrome"},
      {"", "/home/u", "/home/u/.config/google-chrome"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    kelp_testing::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    kelp_testing::ScopedEnv home("HOME", c.home);
    const std::vector<BrowserDir> dirs = browser_dirs();
    if (c.chrome.empty()) {
      EXPECT_TRUE(dirs.empty());
      continue;
    }
    ASSERT_EQ(dirs.size(), 5u);
    EXPECT_EQ(dirs[0].root, c.chrome);
    std::vector<std::string> names;
    for (const auto& d : dirs) names.push_back(d.browser);
    EXPECT_EQ(names, (std::vector<std::string>{"Chrome", "Chrome Beta", "Edge", "Brave", "Chromium"}));
    EXPECT_EQ(dirs[3].root.filename(), "Brave-Browser");
  }
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    kelp_testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "conf").string());
    dirs_ = browser_dirs();
  }
  std::filesystem::path manifest_of(std::size_t browser) const {
    return dirs_[browser].root / "NativeMessagingHosts" / "com.kelp.app.native.json";
  }
  std::vector<Installed> install_for(const std::string& exe) { return install(exe, kIds, dirs_); }

  TempDir dir_;
  std::vector<BrowserDir> dirs_;
};

TEST_F(InstallTest, OnlyInstalledBrowsersGetAManifest) {
  std::filesystem::create_directories(dirs_[3].root);  // Brave alone
  const auto got = install_for("/opt/kelp");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Installed{"Brave", manifest_of(3).string()}));
  EXPECT_EQ(read_file(manifest_of(3)), manifest_bytes(manifest("/opt/kelp", kIds)));
  // The Brave root was there; nothing else was made.
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "conf")) made.push_back(e.path().string());
  EXPECT_EQ(made.size(), 4u);  // BraveSoftware, Brave-Browser, NativeMessagingHosts, the file
}

TEST_F(InstallTest, ARerunWritesNothingAndAChangedFileIsRewritten) {
  std::filesystem::create_directories(dirs_[0].root);
  std::filesystem::create_directories(dirs_[4].root);
  const auto first = install_for("/opt/kelp");
  ASSERT_EQ(first.size(), 2u);
  const auto stamp = std::filesystem::last_write_time(manifest_of(0));
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode(manifest_of(0));
  EXPECT_EQ(install_for("/opt/kelp"), first);
  EXPECT_EQ(std::filesystem::last_write_time(manifest_of(0)), stamp);
  EXPECT_EQ(inode(manifest_of(0)), before);

  // Moved app: one byte differs. Not text at all: rewritten as well.
  EXPECT_EQ(install_for("/opt/kelq"), first);
  EXPECT_EQ(read_file(manifest_of(0)), manifest_bytes(manifest("/opt/kelq", kIds)));
  kelp_testing::write_file(manifest_of(4), "\xff\xfe\x00");
  install_for("/opt/kelq");
  EXPECT_EQ(read_file(manifest_of(4)), manifest_bytes(manifest("/opt/kelq", kIds)));
}

TEST_F(InstallTest, AFolderThatCannotBeWrittenIsOneWarningAndTheOthersStillRegister) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::filesystem::create_directories(dirs_[0].root / "NativeMessagingHosts");
  std::filesystem::create_directories(dirs_[1].root);
  ::chmod((dirs_[0].root / "NativeMessagingHosts").c_str(), 0555);
  kelp_testing::CaptureLog log;
  const auto got = install_for("/opt/kelp");
  ::chmod((dirs_[0].root / "NativeMessagingHosts").c_str(), 0755);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].browser, "Chrome Beta");
  EXPECT_EQ(log.count("could not register the browser extension host"), 1u);
  EXPECT_EQ(log.count("browser: Chrome,"), 1u);
}

TEST_F(InstallTest, AManifestThatCannotBeWrittenIsOneWarningAndTheOthersStillRegister) {
  // A folder where the manifest file should be: the write fails for root too.
  std::filesystem::create_directories(manifest_of(0));
  std::filesystem::create_directories(dirs_[1].root);
  kelp_testing::CaptureLog log;
  const auto got = install_for("/opt/kelp");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].browser, "Chrome Beta");
  EXPECT_EQ(log.count("could not register the browser extension host"), 1u);
  EXPECT_EQ(log.count("browser: Chrome,"), 1u);
}

TEST_F(InstallTest, APathThatIsNotTextIsNeverWritten) {
  std::filesystem::create_directories(dirs_[0].root);
  EXPECT_TRUE(install_for("/opt/k\xff").empty());
  EXPECT_FALSE(std::filesystem::exists(manifest_of(0)));
}

}  // namespace
}  // namespace kelp_proxy::native_host
