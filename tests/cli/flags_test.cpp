// The option parser: spellings, values, where options stop, and its error texts.
#include "flags/flags.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks flags::Parse and flags::Defaults against expected results. One parameterised test runs
// each table row through Parse with the two options declared here, and a separate test covers the
// layout of the usage text with options of its own. Rows that expect an exit status are compared
// on status and error text alone; the others also on option values and on the arguments left over.
// The usage text below has to change together with the options, since the help and error rows
// contain it word for word.
constexpr std::array<flags::Option, 2> kOptions{{
    {"server", flags::Kind::String, "wss://default", "Server URL"},
    {"version", flags::Kind::Switch, "", "Show version"},
}};

// Compared exactly, including the four spaces and tab before each description. The string option
// shows its default in quotes; the switch has an empty default and shows none.
const std::string kDefaults =
    "Usage of prog:\n"
    "  -server string\n"
    "    \tServer URL (default \"wss://default\")\n"
    "  -version\n"
    "    \tShow version\n";

// Rows fill this by position, so a member inserted in the middle would shift the values of
// existing rows. The defaults from server onwards describe a command line without options or
// arguments, which lets a row stop after errText.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::optional<int> exitStatus;  // nullopt: parsing goes on to the program
  std::string errText;
  std::string server = "wss://default";
  bool version = false;
  std::vector<std::string> rest = {};
  // Index in args of the first leftover argument, or the size of args when nothing is left:
  // {"-server=a", "--server", "b"} gives 3.
  std::size_t restStart = 0;
};

class FlagsTable : public testing::TestWithParam<Case> {};

TEST_P(FlagsTable, Parses) {
  const Case& c = GetParam();
  flags::Parsed got = flags::Parse("prog", kOptions, c.args);
  EXPECT_EQ(got.exitStatus, c.exitStatus);
  EXPECT_EQ(got.errText, c.errText);
  // A row with an exit status leaves the remaining members at their defaults, which say nothing
  // about the parse, so they are not compared.
  if (c.exitStatus) return;
  EXPECT_EQ(got.String("server"), c.server);
  EXPECT_EQ(got.Switch("version"), c.version);
  EXPECT_EQ(got.args, c.rest);
  EXPECT_EQ(got.argsStart, c.restStart);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsTable,
    testing::Values(
        Case{"nothing", {}, {}, ""},
        Case{"one_dash_next_arg",
             {"-server", "http://x", "connect"},
             {},
             "",
             "http://x",
             false,
             {"connect"},
             2},
        Case{"two_dashes_equals", {"--server=http://x", "a"}, {}, "", "http://x", false, {"a"}, 1},
        Case{"empty_value_after_equals", {"-server="}, {}, "", "", false, {}, 1},
        Case{"value_may_look_like_option",
             {"-server", "-version"},
             {},
             "",
             "-version",
             false,
             {},
             2},
        Case{"value_keeps_later_equals", {"-server=a=b"}, {}, "", "a=b", false, {}, 1},
        Case{"last_one_wins", {"-server=a", "--server", "b"}, {}, "", "b", false, {}, 3},
        Case{"switch_alone",
             {"--version", "connect", "abc"},
             {},
             "",
             "wss://default",
             true,
             {"connect", "abc"},
             1},
        Case{"switch_false", {"-version=false"}, {}, "", "wss://default", false, {}, 1},
        Case{"switch_one", {"-version=1"}, {}, "", "wss://default", true, {}, 1},
        Case{"switch_t", {"-version=t"}, {}, "", "wss://default", true, {}, 1},
        Case{"switch_TRUE", {"-version=TRUE"}, {}, "", "wss://default", true, {}, 1},
        Case{"switch_False", {"-version=False"}, {}, "", "wss://default", false, {}, 1},
        Case{"switch_F", {"-version=true", "-version=F"}, {}, "", "wss://default", false, {}, 2},
        // A switch never takes the next argument as its value.
        Case{"switch_next_arg_is_positional",
             {"-version", "false"},
             {},
             "",
             "wss://default",
             true,
             {"false"},
             1},
        Case{"stops_at_first_word",
             {"connect", "-server", "X", "abc"},
             {},
             "",
             "wss://default",
             false,
             {"connect", "-server", "X", "abc"},
             0},
        Case{"single_dash_is_positional",
             {"-", "-version"},
             {},
             "",
             "wss://default",
             false,
             {"-", "-version"},
             0},
        Case{"double_dash_ends_options",
             {"--", "-version"},
             {},
             "",
             "wss://default",
             false,
             {"-version"},
             1},
        Case{"help_short", {"-h"}, 0, kDefaults},
        Case{"help_long", {"-help", "-bogus"}, 0, kDefaults},
        Case{"help_two_dashes", {"--help"}, 0, kDefaults},
        Case{"undefined", {"-bogus"}, 2, "flag provided but not defined: -bogus\n" + kDefaults},
        Case{"undefined_with_value",
             {"--bogus=1"},
             2,
             "flag provided but not defined: -bogus\n" + kDefaults},
        Case{"undefined_after_good",
             {"-version", "-x", "connect"},
             2,
             "flag provided but not defined: -x\n" + kDefaults},
        Case{"missing_value", {"-server"}, 2, "flag needs an argument: -server\n" + kDefaults},
        Case{"bad_boolean",
             {"-version=x"},
             2,
             "invalid boolean value \"x\" for -version: parse error\n" + kDefaults},
        Case{"bad_boolean_quoted",
             {"-version=a\"\n"},
             2,
             "invalid boolean value \"a\\\"\\n\" for -version: parse error\n" + kDefaults},
        Case{"three_dashes", {"---x"}, 2, "bad flag syntax: ---x\n" + kDefaults},
        Case{"equals_first", {"-=x"}, 2, "bad flag syntax: -=x\n" + kDefaults}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The options are declared as zeta, a, mid so that the expected order a, mid, zeta can only come
// from sorting.
TEST(FlagsDefaults, ListsOptionsByNameWithOneLetterOnOneLine) {
  constexpr std::array<flags::Option, 3> options{{
      {"zeta", flags::Kind::Switch, "true", "Last\nof all"},
      {"a", flags::Kind::Switch, "", "Short"},
      {"mid", flags::Kind::String, "", "No default"},
  }};
  // A line break inside a description continues under the same indent, and a switch's default
  // appears without quotes, unlike a string's.
  EXPECT_EQ(flags::Defaults("p", options),
            "Usage of p:\n"
            "  -a\tShort\n"
            "  -mid string\n"
            "    \tNo default\n"
            "  -zeta\n"
            "    \tLast\n"
            "    \tof all (default true)\n");
}

}  // namespace

namespace {

TEST(FlagsList, KeepsEveryValueInOrderAndShowsAsAString) {
  constexpr std::array<flags::Option, 2> options{{
      {"via", flags::Kind::List, "", "May be given again"},
      {"name", flags::Kind::String, "", "Once"},
  }};
  std::vector<std::string> args{"-via", "a", "-name=x", "-via=b", "--via", "a", "rest"};
  flags::Parsed got = flags::Parse("p", options, args);
  ASSERT_FALSE(got.exitStatus) << got.errText;
  EXPECT_EQ(got.List("via"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(got.String("via"), "a");
  EXPECT_TRUE(got.List("name").empty());
  EXPECT_EQ(got.args, std::vector<std::string>{"rest"});
  EXPECT_TRUE(flags::Parse("p", options, std::vector<std::string>{}).List("via").empty());
  std::vector<std::string> missing{"-via"};
  EXPECT_EQ(flags::Parse("p", options, missing).exitStatus, 2);
  EXPECT_NE(flags::Defaults("p", options).find("  -via string\n"), std::string::npos);
}

}  // namespace
