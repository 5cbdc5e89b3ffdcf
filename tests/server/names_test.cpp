// Which user and machine names are taken and which refused, and why.
#include <gtest/gtest.h>

#include "store/names.hpp"

namespace {

// Runs names through store::CheckName, which returns an error that is false for an accepted name.
// The limit counts bytes: 64 of them pass and 65 are refused. The kind passed in, here "machine",
// has to turn up in the refusal text.
TEST(RelayNames, AcceptsAndRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      // name, a piece of the refusal ("" for accepted)
      {"alice", ""},
      {"web-01.example", ""},
      {"a b", ""},
      {"Zoë", ""},
      {"\xe6\x9c\xba\xe5\x99\xa8", ""},
      {std::string(64, 'x'), ""},
      {"", "empty"},
      {std::string(65, 'x'), "at most 64 bytes"},
      {" lead", "space"},
      {"trail ", "space"},
      {"-flag", "'-'"},
      {"a/b", "'/'"},
      {"tab\there", "control"},
      {"line\nfeed", "control"},
      {"esc\x1b[31m", "control"},
      {"del\x7f", "control"},
      {"c1\xc2\x85", "control"},
      {"bad\xff", "UTF-8"},
      {"overlong\xc0\xaf", "UTF-8"},
      {"surrogate\xed\xa0\x80", "UTF-8"},
      {"cut\xe6\x9c", "UTF-8"},
  };
  for (const auto& [name, refusal] : cases) {
    auto err = store::CheckName("machine", name);
    if (refusal.empty()) {
      EXPECT_FALSE(err) << name << ": " << err.Text();
      continue;
    }
    // The error must exist before its text is read, so a wrongly accepted name ends the test here.
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Text().find(refusal), std::string::npos) << name << ": " << err.Text();
    EXPECT_NE(err.Text().find("machine name"), std::string::npos) << err.Text();
  }
}

}  // namespace
