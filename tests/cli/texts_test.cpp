// The start-up banner, with and without sessions.
#include "texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compares the whole banner text, including the empty line that closes it, for no sessions and for
// several.
TEST(Banner, NoSessionsCountLineThenEmptyLine) {
  EXPECT_EQ(cli::BannerText("wss://r.example", {}),
            "Tamberlo Bridge v0.5.1\n"
            "====================\n"
            "Server: wss://r.example\n"
            "Sessions: 0\n"
            "\n");
}

TEST(Banner, OneBulletLinePerSessionInOrder) {
  // Neither sorted nor filtered: the empty name counts towards the 3 and still gets its bullet and
  // space.
  std::vector<std::string> names{"b", "a", ""};
  EXPECT_EQ(cli::BannerText("http://host:1/x?y=1", names),
            "Tamberlo Bridge v0.5.1\n"
            "====================\n"
            "Server: http://host:1/x?y=1\n"
            "Sessions: 3\n"
            "  \xe2\x80\xa2 b\n"
            "  \xe2\x80\xa2 a\n"
            "  \xe2\x80\xa2 \n"
            "\n");
}

}  // namespace
