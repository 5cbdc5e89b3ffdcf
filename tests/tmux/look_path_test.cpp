// LookPath and NewManager: finding tmux on the search path.
#include "tmux/look_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/tmux/scoped_env.hpp"
#include "support/tmux/temp_dir.hpp"
#include "tmux/manager.hpp"

namespace tmux {
namespace {

// Shared by the LookPath and NewManager tests, which compare the complete message.
const char* const NotFound = "exec: \"tmux\": executable file not found in $PATH";

// Makes a file with the given permission bits.
void makeFile(const std::string& path, mode_t mode) {
  // open applies the process umask to the mode (077 would turn 0755 into 0700), so the chmod below
  // sets the exact bits.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Changes the working folder for the life of the object.
class ScopedCwd {
 public:
  // The old folder is saved before the change. Declare this object after the TempDir it enters, so
  // that the working folder is restored before that folder is removed.
  explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(LookPath, MissingEverywhere) {
  support::TempDir empty;
  support::ScopedEnv path("PATH", empty.Path());
  auto got = LookPath("tmux");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), NotFound);
}

TEST(LookPath, OnlyRegularExecutableFilesCount) {
  // One folder for each way an entry can be passed over, then two valid ones; finding c's file
  // shows that the search goes on past unusable entries and stops at the first good one.
  support::TempDir a, b, c, d;
  makeFile(a.Path() + "/tmux", 0644);                     // not executable
  std::filesystem::create_directory(b.Path() + "/tmux");  // a folder
  makeFile(c.Path() + "/tmux", 0755);                     // the one
  makeFile(d.Path() + "/tmux", 0755);                     // later in PATH
  support::ScopedEnv path("PATH", a.Path() + ":" + b.Path() + ":" + c.Path() + ":" + d.Path());

  auto got = LookPath("tmux");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, c.Path() + "/tmux");
}

TEST(LookPath, EmptyEntryIsTheCurrentFolder) {
  support::TempDir empty, here;
  makeFile(here.Path() + "/tmux", 0755);
  ScopedCwd cwd(here.Path());
  // The empty entry in turn: after a trailing colon, before a leading one, between two colons, and
  // as the whole of an empty PATH.
  const std::string lists[] = {empty.Path() + ":", ":" + empty.Path(), empty.Path() + "::/x", ""};
  for (const std::string& entries : lists) {
    // Made anew in each round, so PATH is restored before the next list is set.
    support::ScopedEnv path("PATH", entries);
    auto got = LookPath("tmux");
    ASSERT_TRUE(got) << "PATH=" << entries << ": " << got.error().Text();
    // The result keeps the "./" prefix instead of being turned into an absolute path.
    EXPECT_EQ(*got, "./tmux") << "PATH=" << entries;
  }
}

TEST(LookPath, NameWithSlashIsNotSearched) {
  support::TempDir empty, here;
  makeFile(here.Path() + "/tool", 0755);
  support::ScopedEnv path("PATH", here.Path());
  EXPECT_FALSE(LookPath("sub/tool"));
  // A name with a slash is taken as a path and comes back unchanged when it is an executable file.
  auto got = LookPath(here.Path() + "/tool");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, here.Path() + "/tool");
}

TEST(NewManager, FailsWithoutTmuxOnPath) {
  {
    // The inner block ends before the second NewManager call, which puts the real PATH back.
    support::TempDir empty;
    support::ScopedEnv path("PATH", empty.Path());
    auto m = NewManager();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), std::string("tmux not found: ") + NotFound);
    // The lookup's own error stays reachable.
    EXPECT_EQ(m.error().Cause().Text(), NotFound);
  }
  // With the real PATH back, the machine's tmux is found.
  auto m = NewManager();
  // This part needs tmux installed on the machine that runs the tests.
  EXPECT_TRUE(m) << m.error().Text();
}

}  // namespace
}  // namespace tmux
