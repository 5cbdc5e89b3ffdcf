// The token file: its first line trimmed, and the refusals of files others could read or change.
#include "config/token_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/tmux/temp_dir.hpp"

namespace {

// Writes a token file with a given content and mode, reads it through config::ReadTokenFile and
// compares either the token or the error text. The table handles what content and mode alone
// decide; an empty failure field marks a case that must succeed. The separate tests after it cover
// a missing file, things that aren't regular files and a file owned by another user.
struct Case {
  std::string name;
  std::string content;
  mode_t mode;
  std::string token;    // expected on success
  std::string failure;  // expected within the error text, after "PATH: "
};

class TokenFile : public testing::TestWithParam<Case> {
 protected:
  // The mode is set after writing, since a 0400 file couldn't be opened for writing by an ordinary
  // user, and chmod isn't narrowed by the umask.
  std::string write(const std::string& content, mode_t mode) {
    std::string path = dir_.Path() + "/token";
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  support::TempDir dir_;
};

TEST_P(TokenFile, Reads) {
  const Case& c = GetParam();
  std::string path = write(c.content, c.mode);
  auto got = config::ReadTokenFile(path);
  if (c.failure.empty()) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.token);
    return;
  }
  ASSERT_FALSE(got) << *got;
  const std::string text = got.error().Text();
  EXPECT_TRUE(text.starts_with(path + ": ")) << text;
  EXPECT_NE(text.find(c.failure), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

// The limit counts the line without its line feed: MaxTokenLine bytes plus "\n" pass, one byte
// more is refused. A blank first line is an error even though "tok" stands on the second. The last
// three cases each add a single group or other bit to 0600.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFile,
    testing::Values(Case{"first_line_trimmed", " \tabc-DEF_123 \r\nsecond line\n", 0600,
                         "abc-DEF_123", ""},
                    Case{"no_line_feed", "tok", 0400, "tok", ""},
                    Case{"longest_line", std::string(config::MaxTokenLine, 'a') + "\n", 0600,
                         std::string(config::MaxTokenLine, 'a'), ""},
                    Case{"empty", "", 0600, "", "no token on its first line"},
                    Case{"blank_first_line", "  \n tok\n", 0600, "", "no token on its first line"},
                    Case{"line_too_long", std::string(config::MaxTokenLine + 1, 'a'), 0600, "",
                         "first line longer than 4096 bytes"},
                    Case{"group_readable", "tok\n", 0640, "", "permissions 0640 are too open"},
                    Case{"others_readable", "tok\n", 0604, "", "permissions 0604 are too open"},
                    Case{"group_writable", "tok\n", 0620, "", "permissions 0620 are too open"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TokenFileErrors, MissingFileSaysSo) {
  support::TempDir dir;
  auto got = config::ReadTokenFile(dir.Path() + "/none");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), dir.Path() + "/none: No such file or directory");
}

// A FIFO would block a plain open until someone writes to it; it is refused at once instead.
TEST(TokenFileErrors, FolderAndFifoAreNotRegularFiles) {
  support::TempDir dir;
  std::string fifo = dir.Path() + "/fifo";
  // Mode 0600 rules out the permissions as the reason for refusing the FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.Path(), fifo}) {
    auto got = config::ReadTokenFile(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Text(), path + ": not a regular file");
  }
}

TEST(TokenFileErrors, FileOfAnotherUserIsRefused) {
  // Only root may give a file away, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  support::TempDir dir;
  std::string path = dir.Path() + "/token";
  std::ofstream(path) << "tok\n";
  // With the mode at 0600, the owner is the only thing left to object to.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto got = config::ReadTokenFile(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            path + ": owned by uid 65534, not by the user running the bridge (uid 0)");
}

}  // namespace
