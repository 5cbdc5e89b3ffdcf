// Service files: folders narrowed but never widened, writes that replace a file whole.
#include "service/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/tmux/scoped_env.hpp"
#include "support/tmux/temp_dir.hpp"

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Locations, FollowXdgConfigHomeElseHome) {
  support::TempDir dir;
  {
    support::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path() + "/xdg/");
    auto loc = service::UserLocations();
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->tokenFile, dir.Path() + "/xdg/vellicor/token");
    EXPECT_EQ(loc->unitFile, dir.Path() + "/xdg/systemd/user/vellicor.service");
  }
  // A relative XDG_CONFIG_HOME is not to be used, by the XDG rules.
  support::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
  support::ScopedEnv home("HOME", dir.Path());
  auto loc = service::UserLocations();
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->tokenDir, dir.Path() + "/.config/vellicor");
  EXPECT_EQ(loc->unitDir, dir.Path() + "/.config/systemd/user");
}

TEST(MakeDir, CreatesParentsPrivatelyAndNarrowsButNeverWidens) {
  support::TempDir dir;
  std::string deep = dir.Path() + "/a/b/c";
  ASSERT_FALSE(service::MakeDir(deep, 0755));
  EXPECT_EQ(modeOf(dir.Path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir.Path() + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(deep), 0755u & ~::umask(::umask(0)));

  // An existing folder loses what goes beyond the mode asked for...
  ASSERT_EQ(::chmod(deep.c_str(), 0777), 0);
  ASSERT_FALSE(service::MakeDir(deep, 0700));
  EXPECT_EQ(modeOf(deep), 0700u);
  // ...and keeps what is narrower than it.
  ASSERT_FALSE(service::MakeDir(deep, 0755));
  EXPECT_EQ(modeOf(deep), 0700u);

  std::ofstream(dir.Path() + "/file") << "x";
  EXPECT_TRUE(service::MakeDir(dir.Path() + "/file", 0700));
}

TEST(WriteFileAtomically, ReplacesTheFileWholeWithTheModeAskedFor) {
  support::TempDir dir;
  std::string path = dir.Path() + "/token";
  std::ofstream(path) << "old token that is longer\n";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  ASSERT_FALSE(service::WriteFileAtomically(path, "new\n", 0600));
  EXPECT_EQ(contents(path), "new\n");
  EXPECT_EQ(modeOf(path), 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);

  // Into a folder that is not there: an error, and nothing written.
  EXPECT_TRUE(service::WriteFileAtomically(dir.Path() + "/none/token", "x", 0600));
}

TEST(RemoveFile, SaysWhetherTheFileWasThere) {
  support::TempDir dir;
  std::string path = dir.Path() + "/f";
  std::ofstream(path) << "x";
  auto first = service::RemoveFile(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = service::RemoveFile(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
